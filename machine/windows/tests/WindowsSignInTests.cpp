#include <gtest/gtest.h>

#include <mutex>

#include "foundation/Base64.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "machine/devices/DeviceLog.h"
#include "machine/windows/SignInPortLine.h"
#include "machine/windows/WindowsSignIn.h"
#include "machine/windows/tests/FakeGuestPort.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using Outcome = WindowsSignIn::Outcome;
using Kind = WindowsSignIn::Kind;

// The guest's credential provider.
using FakeProvider = FakeGuestPort;

std::string b64(const std::string& text) { return base64Encode(text); }

class SignInPortHost : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    FakeProvider provider;
    std::optional<std::string> keptAccount = "Anna";
    std::shared_ptr<WindowsSignIn> signIn = WindowsSignIn::make(provider.channel, [this] { return keptAccount; });
    std::vector<std::pair<Outcome, Kind>> ended;
    std::vector<std::string> logged;
    std::function<void(const std::string&)> previousSink;

    void SetUp() override {
        previousSink = setDeviceLogSink([this](const std::string& line) { logged.push_back(line); });
        signIn->onSignInEnded = [this](Outcome outcome, Kind kind) { ended.emplace_back(outcome, kind); };
        signIn->setRunning(true);
        provider.heard(true);
    }
    void TearDown() override {
        signIn->stop();
        setDeviceLogSink(previousSink);
    }
    void connect(int version = 2) {
        provider.say("hello " + std::to_string(version) + " logon");
        ASSERT_TRUE(signIn->connected());
        ASSERT_EQ(provider.heard(), std::vector<std::string>{"account " + b64("Anna")});
    }
};

TEST_F(SignInPortHost, HelloOffersTheAccountAndPollsEveryQuarterSecond) {
    std::string scenario;
    signIn->onScreenChange = [&](const std::string& text) { scenario = text; };
    provider.channel->setPortOpen(true, false);
    dispatch::settle();
    EXPECT_EQ(provider.heard(), std::vector<std::string>{"hello"});
    EXPECT_FALSE(signIn->connected());
    clock->advance(1s);
    EXPECT_TRUE(provider.heard(true).empty()) << "no polls before the guest's hello";
    connect();
    EXPECT_EQ(signIn->version(), 2);
    EXPECT_EQ(scenario, "logon");
    EXPECT_EQ(signIn->offered(), "Anna");
    clock->advance(1s);
    EXPECT_EQ(provider.heard(true), std::vector<std::string>(4, "poll"));
    provider.channel->setPortOpen(false, false);
    dispatch::settle();
    EXPECT_FALSE(signIn->connected());
    clock->advance(1s);
    EXPECT_TRUE(provider.heard(true).empty());

    keptAccount.reset();
    provider.say("hello");
    EXPECT_EQ(signIn->version(), 0);
    EXPECT_EQ(provider.heard(), std::vector<std::string>{"account-off"});
}

TEST_F(SignInPortHost, PollsOnlyWhileTheMachineRuns) {
    connect();
    signIn->setRunning(false);
    clock->advance(1s);
    EXPECT_TRUE(provider.heard(true).empty());
    // Lines that came before the pause are still read.
    provider.say("hello 2 unlock");
    EXPECT_TRUE(signIn->connected());
    provider.heard(true);
    signIn->setRunning(true);
    clock->advance(1s);
    EXPECT_EQ(provider.heard(true), std::vector<std::string>(4, "poll"));

    // Running again without a connection asks the provider to say hello.
    provider.channel->setPortOpen(false, false);
    dispatch::settle();
    signIn->setRunning(false);
    provider.heard(true);
    signIn->setRunning(true);
    EXPECT_EQ(provider.heard(), std::vector<std::string>{"hello"});
}

TEST_F(SignInPortHost, TouchIDRequestIsAnsweredWithTheBase64Password) {
    connect();
    UUID id = UUID::random();
    std::optional<WindowsSignIn::Request> waiting, asked;
    signIn->onWaiting = [&](auto& request) { waiting = request; };
    signIn->onRequest = [&](auto& request) { asked = request; };
    provider.say("touch-id " + id.string() + " " + b64("Anna"));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->id, id);
    EXPECT_EQ(waiting->account, "Anna");
    signIn->touched();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->id, id);
    EXPECT_FALSE(signIn->waiting());

    std::optional<Outcome> outcome;
    signIn->answerTouchID(id, "Anna", "pässwörd 1", [&](Outcome o) { outcome = o; });
    EXPECT_FALSE(signIn->request());
    EXPECT_EQ(provider.heard(), std::vector<std::string>{"credentials " + id.string() + " " + b64("pässwörd 1")});
    provider.say("result " + id.string() + " 0 0");
    EXPECT_EQ(outcome, Outcome::signedIn);
    EXPECT_EQ(ended, (std::vector<std::pair<Outcome, Kind>>{{Outcome::signedIn, Kind::touchID}}));

    // Nothing of the password reaches a log line, in clear or in base64.
    for (const auto& line : logged) {
        EXPECT_EQ(line.find("pässwörd"), std::string::npos) << line;
        EXPECT_EQ(line.find(b64("pässwörd 1")), std::string::npos) << line;
    }
}

TEST_F(SignInPortHost, ATouchWithinFiveSecondsBeforeTheRequestCounts) {
    connect();
    signIn->touched();
    EXPECT_EQ(logged.back(), "Touch ID: no request from Windows yet: the next one within 5 seconds counts");
    clock->advance(5s);
    UUID first = UUID::random();
    provider.say("touch-id " + first.string() + " " + b64("Anna"));
    ASSERT_TRUE(signIn->request());
    EXPECT_EQ(signIn->request()->id, first);
    EXPECT_EQ(logged.back(), "Touch ID: for Windows' request " + first.string() + ": Brisel is asked for the password");

    signIn->touched();
    clock->advance(5001ms);
    UUID second = UUID::random();
    provider.say("touch-id " + second.string() + " " + b64("Anna"));
    ASSERT_TRUE(signIn->waiting());
    EXPECT_EQ(signIn->waiting()->id, second);
}

TEST_F(SignInPortHost, NoPasswordCancelsTheRequestWithTheTilesText) {
    connect();
    UUID id = UUID::random();
    provider.say("touch-id " + id.string() + " " + b64("Anna"));
    std::optional<Outcome> outcome;
    signIn->answerTouchID(id, "Anna", std::nullopt, [&](Outcome o) { outcome = o; });
    EXPECT_EQ(outcome, Outcome::cancelled);
    EXPECT_EQ(provider.heard(), std::vector<std::string>{"cancelled " + id.string() + " " + b64("Touch ID didn't sign in.")});
    EXPECT_FALSE(signIn->waiting());
}

TEST_F(SignInPortHost, AnAccountThatGoesAwayCancelsTheWaitingRequest) {
    connect();
    UUID id = UUID::random();
    provider.say("touch-id " + id.string() + " " + b64("Anna"));
    signIn->refreshAccount();
    EXPECT_TRUE(provider.heard().empty()) << "the account did not change";
    keptAccount.reset();
    signIn->refreshAccount();
    EXPECT_EQ(provider.heard(), (std::vector<std::string>{"account-off", "cancelled " + id.string() + " " +
                                                                             b64("Brisel no longer signs in to this account with Touch ID.")}));
    EXPECT_FALSE(signIn->waiting());
    keptAccount = "Ben";
    signIn->refreshAccount();
    EXPECT_EQ(provider.heard(), std::vector<std::string>{"account " + b64("Ben")});
}

TEST_F(SignInPortHost, HostSignInsAndTheirOutcomes) {
    std::optional<Outcome> outcome;
    auto done = [&](Outcome o) { outcome = o; };
    EXPECT_FALSE(signIn->signIn("pw", "Anna", done)) << "not connected";
    connect(1);
    EXPECT_FALSE(signIn->signIn("pw", "Anna", done)) << "version 1 takes no sign-in";
    connect(2);

    const struct {
        const char* name;
        std::string status;
        std::optional<Outcome> outcome;
    } results[] = {
        {"success", "0 0", Outcome::signedIn},
        {"wrong password", "C000006A 0", Outcome::refused},
        {"logon failure", "c000006d 0000000A", Outcome::refused},
        {"account locked", "C0000234 0", Outcome::failed},
    };
    for (const auto& c : results) {
        SCOPED_TRACE(c.name);
        outcome.reset();
        ASSERT_TRUE(signIn->signIn("secret", "anna", done));
        auto lines = provider.heard();
        ASSERT_EQ(lines.size(), 1u) << "the same account, told apart only by case, is not offered again";
        ASSERT_EQ(lines[0].rfind("sign-in ", 0), 0u);
        std::string id = lines[0].substr(8, 36);
        ASSERT_TRUE(UUID::parse(id));
        EXPECT_EQ(UUID::parse(id)->string(), id) << "upper-case canonical ids";
        EXPECT_EQ(lines[0].substr(45), b64("secret"));
        provider.say("result " + id + " " + c.status);
        EXPECT_EQ(outcome, c.outcome);
        if (c.outcome == Outcome::refused) {
            // A wrong password sends the kept account anew.
            EXPECT_EQ(provider.heard(), std::vector<std::string>{"account " + b64("Anna")});
        }
    }
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.rfind("Windows sign-in: request ", 0) == 0 && line.ends_with("status C000006A, substatus 00000000");
    }));

    // The engine's sign-in goes to the kept account, offered first when another was named last; no
    // result within 60 seconds fails it.
    ASSERT_TRUE(signIn->signIn("x", "Ben", [](Outcome) {}));
    provider.heard();
    outcome.reset();
    ASSERT_TRUE(signIn->signInDirectly("other", done));
    auto lines = provider.heard();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "account " + b64("Anna"));
    EXPECT_EQ(lines[1].substr(45), b64("other"));
    clock->advance(59s);
    EXPECT_FALSE(outcome);
    clock->advance(1s);
    EXPECT_EQ(outcome, Outcome::failed);
    EXPECT_EQ(ended.back(), std::make_pair(Outcome::failed, Kind::given));

    // A newer sign-in replaces the pending one; "unavailable" ends it as gone.
    std::optional<Outcome> first, second;
    ASSERT_TRUE(signIn->signIn("a", "Ben", [&](Outcome o) { first = o; }));
    ASSERT_TRUE(signIn->signIn("b", "Ben", [&](Outcome o) { second = o; }));
    EXPECT_EQ(first, Outcome::gone);
    lines = provider.heard();
    ASSERT_EQ(lines.size(), 3u);  // Ben is offered again, then the two sign-ins
    EXPECT_EQ(lines[0], "account " + b64("Ben"));
    provider.say("unavailable " + lines[2].substr(8, 36));
    EXPECT_EQ(second, Outcome::gone);
    clock->advance(2min);
    EXPECT_EQ(ended.size(), 8u);
}

TEST(SignInPortLines, GuestForms) {
    std::string id = UUID::random().string();
    const struct {
        std::string line;
        bool reads;
    } cases[] = {
        {"hello 2 logon", true},
        {"hello", true},
        {"hello x", true},
        {"idle", true},
        {"  idle  ", true},
        {"touch-id " + id + " " + b64("Anna"), true},
        {"touch-id " + id + " not*base64", false},
        {"touch-id " + id, false},
        {"touch-id not-a-uuid " + b64("Anna"), false},
        {"withdrawn " + id, true},
        {"unavailable " + id, true},
        {"result " + id + " C000006A 0", true},
        {"result " + id + " 1FFFFFFFF 0", false},
        {"result " + id + " -1 0", false},
        {"result " + id + " 0", false},
        {"credentials " + id + " eA==", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(brisel::SignInPort::parseGuestLine(c.line).has_value(), c.reads);
    }
    auto hello = brisel::SignInPort::parseGuestLine("hello x");
    EXPECT_EQ(std::get<brisel::SignInPort::Hello>(*hello).version, 0);
}

}  // namespace
}  // namespace brisel
