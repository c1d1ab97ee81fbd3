// The kept-password service: records beside the machine, the keychain item in a real Secret Service
// on a private bus, checks and Touch ID answers through a control server of the test's own.
#include "shared/model/KeptPasswords.h"

#include "foundation/UnixSocketServer.h"
#include "platform/dispatch/tests/MainPump.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/keychain/tests/PrivateKeyring.h"
#include "shared/control/ControlSocket.h"
#include "shared/model/MachineReport.h"
#include "shared/model/tests/TestSupport.h"
#include "shared/observation/ObservedUpdate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using namespace brisel::testing;
using Status = KeptPasswords::Status;
using Record = KeptPasswords::Record;

using dispatch::testing::pumpMainUntil;

// Runs a task on the main queue to its end.
template <class T>
dispatch::Result<T> run(dispatch::Task<T> task) {
    std::optional<dispatch::Result<T>> result;
    dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<T> r) { result.emplace(std::move(r)); });
    EXPECT_TRUE(pumpMainUntil([&] { return result.has_value(); }));
    return std::move(*result);
}

struct FakeMachine final : KeptPasswords::Machine {
    UUID machineID = UUID::random();
    std::string machineName = "Work";
    std::filesystem::path machineFolder;
    MachineStatus machineStatus = MachineStatus::running;
    std::string account;
    bool windows = false;

    UUID id() const override { return machineID; }
    std::string name() const override { return machineName; }
    std::filesystem::path folder() const override { return machineFolder; }
    MachineStatus status() const override { return machineStatus; }
    std::string accountName() const override { return account; }
    bool isWindows() const override { return windows; }
};

// A machine's control server: answers each request line with what `answer` gives for it.
class ControlServer {
public:
    ControlServer(const std::filesystem::path& folder, const UUID& machine,
                  std::function<std::optional<std::string>(const nlohmann::json&)> answer)
        : m_answer(std::move(answer)) {
        std::string name = machine.string();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        m_server = std::make_unique<UnixSocketServer>(folder / (name + ".sock"));
        m_thread = std::thread([this] { serve(); });
    }
    ~ControlServer() {
        m_stop = true;
        m_thread.join();
    }
    std::vector<nlohmann::json> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve() {
        while (!m_stop) {
            auto connection = m_server->accept(50ms);
            if (!connection) continue;
            auto line = connection->readLine(5000ms);
            if (!line) continue;
            auto request = nlohmann::json::parse(*line);
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            if (auto reply = m_answer(request)) connection->send(*reply);
        }
    }

    std::function<std::optional<std::string>(const nlohmann::json&)> m_answer;
    std::unique_ptr<UnixSocketServer> m_server;
    std::mutex m_mutex;
    std::vector<nlohmann::json> m_requests;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string result(const std::string& word, const std::string& extra = {}) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"result":")" + word + "\"" + extra + "}}\n";
}

class KeptPasswordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KeptPasswords::setStore(passwords);
        KeptPasswords::setLogSink([this](const std::string& line) { logged.push_back(line); });
        ::chmod(controlFolder.path().c_str(), 0700);
        machine->machineFolder = machineFolder.path();
    }
    void TearDown() override {
        KeptPasswords::setStore(nullptr);
        KeptPasswords::setLogSink({});
    }

    std::shared_ptr<MemoryPasswords> passwords = std::make_shared<MemoryPasswords>();
    std::vector<std::string> logged;
    TemporaryFolder controlFolder;
    TemporaryFolder machineFolder;
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    KeptPasswords kept{controlFolder.path()};
};

TEST(KeptPasswordRecord, RoundTripsAndRefusesWrongTypes) {
    Record full{"ada", KeptPasswords::Origin::agent, Status::uncheckable,
                Date(std::chrono::milliseconds(1'700'000'000'123)), "Brisel Tools are too old."};
    EXPECT_EQ(Record::decode(full.encode()), full);
    Record bare{"ada", KeptPasswords::Origin::made, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(Record::decode(bare.encode()), bare);
    EXPECT_EQ(nlohmann::json::parse(bare.encode()).size(), 2u) << "absent members are left out";

    for (const char* text : {R"({"origin":"user"})", R"({"userName":5,"origin":"user"})",
                             R"({"userName":"a","origin":"someone"})", R"({"userName":"a","origin":"user","status":"fine"})",
                             R"({"userName":"a","origin":"user","status":true})",
                             R"({"userName":"a","origin":"user","checkedAt":"yesterday"})",
                             R"({"userName":"a","origin":"user","reason":7})", "[]", "{"}) {
        EXPECT_ANY_THROW(Record::decode(text)) << text;
    }
}

TEST_F(KeptPasswordsTest, KeepWritesItemAndRecordAndReadersFollow) {
    machine->account = "config-user";
    EXPECT_EQ(kept.userName(*machine), "config-user");
    EXPECT_FALSE(kept.loadRecord(*machine));

    kept.keep("s3cret", "ada", KeptPasswords::Origin::user, *machine);
    EXPECT_EQ(KeptPasswords::readKeychainItem(machine->id()), "s3cret");
    auto onDisk = Record::decode(readText(machine->folder() / "kept-password.json"));
    EXPECT_EQ(onDisk.userName, "ada");
    EXPECT_FALSE(onDisk.status);
    EXPECT_EQ(readText(machine->folder() / "kept-password.json").find("s3cret"), std::string::npos);
    EXPECT_EQ(kept.userName(*machine), "ada");
    EXPECT_EQ(kept.revision(*machine), 1);

    // A second service (the app started again) reads the record from the machine's folder.
    KeptPasswords later(controlFolder.path());
    EXPECT_EQ(later.loadRecord(*machine), onDisk);

    kept.setUserName("grace", *machine);
    EXPECT_EQ(kept.userName(*machine), "grace");
    EXPECT_EQ(KeptPasswords::readKeychainItem(machine->id()), "s3cret");

    kept.forget(*machine);
    EXPECT_FALSE(kept.loadRecord(*machine));
    EXPECT_FALSE(KeptPasswords::readKeychainItem(machine->id()));
    EXPECT_FALSE(std::filesystem::exists(machine->folder() / "kept-password.json"));
    EXPECT_EQ(kept.userName(*machine), "config-user");
    EXPECT_THROW(kept.setUserName("x", *machine), std::runtime_error);
}

TEST_F(KeptPasswordsTest, RefusedKeychainWriteFailsWithItsWordsAndKeepsTheOldPassword) {
    kept.keep("first", "ada", KeptPasswords::Origin::user, *machine);
    passwords->refuses = true;
    try {
        kept.keep("second", "ada", KeptPasswords::Origin::user, *machine);
        FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("keychain"), std::string::npos) << error.what();
    }
    passwords->refuses = false;
    EXPECT_EQ(KeptPasswords::readKeychainItem(machine->id()), "first");
}

TEST_F(KeptPasswordsTest, ProblemTextForEachStatus) {
    const struct {
        std::optional<Status> status;
        std::optional<std::string> reason;
        std::optional<std::string> text;
        bool obsolete;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {Status::checked, std::nullopt, std::nullopt, false},
        {Status::changed, "It didn't sign in to the VM.",
         "The password Brisel keeps for \u201Cada\u201D is obsolete: it didn't sign in to the VM.", true},
        {Status::changed, "A password prompt in the VM didn't take it.",
         "The password Brisel keeps for \u201Cada\u201D may be obsolete: a password prompt in the VM didn't take it.", true},
        {Status::changed, std::nullopt, "The password Brisel keeps for \u201Cada\u201D is obsolete: it was changed in the VM.", true},
        {Status::uncheckable, "Brisel Tools are too old.",
         "Brisel couldn't check the password it keeps for \u201Cada\u201D: Brisel Tools are too old.", true},
    };
    for (const auto& c : cases) {
        kept.storeRecord({"ada", KeptPasswords::Origin::user, c.status, std::nullopt, c.reason}, *machine);
        EXPECT_EQ(kept.problemText(*machine), c.text);
        EXPECT_EQ(kept.obsoleteUserName(*machine).has_value(), c.obsolete);
    }
    kept.forget(*machine);
    EXPECT_FALSE(kept.problemText(*machine));
}

TEST_F(KeptPasswordsTest, MarkFailedOnlyForTheRevisionItWasGiven) {
    kept.keep("pw", "ada", KeptPasswords::Origin::user, *machine);
    const auto stale = kept.revision(*machine);
    kept.keep("newer", "ada", KeptPasswords::Origin::user, *machine);
    kept.markFailed("It didn't sign in to the VM.", *machine, stale);
    EXPECT_FALSE(kept.loadRecord(*machine)->status);
    EXPECT_TRUE(logged.empty());

    kept.markFailed("It didn't sign in to the VM.", *machine, kept.revision(*machine));
    auto record = *kept.loadRecord(*machine);
    EXPECT_EQ(record.status, Status::changed);
    EXPECT_TRUE(record.checkedAt);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Work: the password Brisel keeps didn't work in the VM: It didn't sign in to the VM.");

    kept.markFailed(std::nullopt, *machine, kept.revision(*machine));
    EXPECT_FALSE(kept.loadRecord(*machine)->reason);
    EXPECT_EQ(logged.back(), "Work: the password Brisel keeps didn't work in the VM: Brisel Tools checked it");
    for (const auto& line : logged) EXPECT_EQ(line.find("newer"), std::string::npos);
}

TEST_F(KeptPasswordsTest, WindowsMachinesReloadTheirSettingsWhenTheRecordChanges) {
    std::vector<UUID> reloaded;
    kept.reloadSettings = [&](const UUID& id) { reloaded.push_back(id); };
    kept.keep("pw", "ada", KeptPasswords::Origin::user, *machine);
    EXPECT_TRUE(reloaded.empty());
    machine->windows = true;
    kept.markFailed(std::nullopt, *machine, kept.revision(*machine));
    EXPECT_EQ(reloaded, std::vector<UUID>{machine->id()});
}

TEST_F(KeptPasswordsTest, ChecksWriteTheGuestsAnswerIntoTheRecord) {
    const struct {
        std::string answer;
        Status status;
        std::optional<std::string> reason;
    } cases[] = {
        {result("matches"), Status::checked, std::nullopt},
        {result("differs"), Status::changed, std::nullopt},
        {result("uncheckable", R"(,"reason":"Brisel can't check passwords in this VM.")"), Status::uncheckable,
         "Brisel can't check passwords in this VM."},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})" "\n", Status::uncheckable,
         "Method not found"},
    };
    kept.keep("pw", "ada", KeptPasswords::Origin::user, *machine);
    for (const auto& c : cases) {
        ControlServer server(controlFolder.path(), machine->id(), [&](const nlohmann::json&) { return c.answer; });
        kept.couldCheck.modify([&](auto& table) { table[machine->id()] = true; });
        ASSERT_TRUE(kept.canCheck(*machine));
        kept.checkAccount(machine);
        EXPECT_TRUE(kept.checking.peek().count(machine->id()));
        ASSERT_TRUE(pumpMainUntil([&] { return kept.checking.peek().empty(); }));
        auto record = *kept.loadRecord(*machine);
        EXPECT_EQ(record.status, c.status) << c.answer;
        EXPECT_EQ(record.reason, c.reason) << c.answer;
        EXPECT_TRUE(record.checkedAt);
        ASSERT_EQ(server.requests().size(), 1u);
        const auto request = server.requests()[0];
        EXPECT_EQ(request["method"], "brisel/check-account");
        EXPECT_EQ(request["jsonrpc"], "2.0");
        EXPECT_EQ(request["params"]["userName"], "ada");
        EXPECT_EQ(request["params"]["password"], "pw");
    }
}

TEST_F(KeptPasswordsTest, NoCheckWhenTheGuestCannotOrTheMachineIsNotRunning) {
    kept.keep("pw", "ada", KeptPasswords::Origin::user, *machine);
    ControlServer server(controlFolder.path(), machine->id(), [](const nlohmann::json&) { return result("matches"); });
    kept.checkAccount(machine);
    kept.couldCheck.modify([&](auto& table) { table[machine->id()] = true; });
    machine->machineStatus = MachineStatus::paused;
    kept.checkAccount(machine);
    EXPECT_TRUE(kept.checking.peek().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(KeptPasswordsTest, ACheckOvertakenByANewPasswordLeavesTheRecordAlone) {
    kept.keep("old", "ada", KeptPasswords::Origin::user, *machine);
    std::mutex gate;
    gate.lock();
    ControlServer server(controlFolder.path(), machine->id(), [&](const nlohmann::json&) {
        std::lock_guard wait(gate);
        return std::optional<std::string>(result("differs"));
    });
    kept.checkAgain(machine);
    ASSERT_TRUE(pumpMainUntil([&] { return server.requests().size() == 1; }));
    kept.keep("new", "ada", KeptPasswords::Origin::user, *machine);
    gate.unlock();
    ASSERT_TRUE(pumpMainUntil([&] { return kept.checking.peek().empty(); }));
    EXPECT_FALSE(kept.loadRecord(*machine)->status);
}

TEST_F(KeptPasswordsTest, AServiceGoneWhileItsCheckRunsIsLeftAlone) {
    auto service = std::make_unique<KeptPasswords>(controlFolder.path());
    service->keep("pw", "ada", KeptPasswords::Origin::user, *machine);
    std::mutex gate;
    gate.lock();
    ControlServer server(controlFolder.path(), machine->id(), [&](const nlohmann::json&) {
        std::lock_guard wait(gate);
        return std::optional<std::string>(result("differs"));
    });
    service->checkAgain(machine);
    ASSERT_TRUE(pumpMainUntil([&] { return server.requests().size() == 1; }));
    service.reset();
    gate.unlock();
    dispatch::testing::pumpMainFor(300ms);
    // The record on disk is what the service wrote before it went.
    EXPECT_FALSE(Record::decode(readText(machine->folder() / "kept-password.json")).status);
}

TEST_F(KeptPasswordsTest, KeepUserAccountRefusedByTheGuestKeepsNothing) {
    ControlServer server(controlFolder.path(), machine->id(), [](const nlohmann::json& request) {
        return result(request["params"]["password"] == "right" ? "matches" : "differs");
    });
    kept.couldCheck.modify([&](auto& table) { table[machine->id()] = true; });
    auto refused = run(kept.keepUserAccount("wrong", "ada", KeptPasswords::Origin::user, machine));
    try {
        refused.value();
        FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "That isn't the password of \u201Cada\u201D in \u201CWork\u201D.");
    }
    EXPECT_FALSE(KeptPasswords::readKeychainItem(machine->id()));
    EXPECT_FALSE(kept.loadRecord(*machine));
    EXPECT_TRUE(kept.checking.peek().empty());

    run(kept.keepUserAccount("right", "ada", KeptPasswords::Origin::agent, machine)).value();
    EXPECT_EQ(KeptPasswords::readKeychainItem(machine->id()), "right");
    auto record = *kept.loadRecord(*machine);
    EXPECT_EQ(record.status, Status::checked);
    EXPECT_EQ(record.origin, KeptPasswords::Origin::agent);
}

TEST_F(KeptPasswordsTest, KeepUserAccountWithoutAGuestToAskKeepsUnchecked) {
    // No server: the machine is stopped, so nothing is asked.
    machine->machineStatus = MachineStatus::stopped;
    kept.couldCheck.modify([&](auto& table) { table[machine->id()] = true; });
    run(kept.keepUserAccount("pw", "ada", KeptPasswords::Origin::user, machine)).value();
    EXPECT_EQ(KeptPasswords::readKeychainItem(machine->id()), "pw");
    EXPECT_FALSE(kept.loadRecord(*machine)->status);
}

TEST_F(KeptPasswordsTest, CopyAndCarryOver) {
    auto copyTarget = std::make_shared<FakeMachine>();
    TemporaryFolder copyFolder;
    copyTarget->machineFolder = copyFolder.path();

    run(kept.copy(machine, copyTarget)).value();  // nothing kept: nothing copied
    EXPECT_FALSE(kept.loadRecord(*copyTarget));

    kept.keep("pw", "ada", KeptPasswords::Origin::made, *machine);
    run(kept.copy(machine, copyTarget)).value();
    EXPECT_EQ(KeptPasswords::readKeychainItem(copyTarget->id()), "pw");
    EXPECT_EQ(kept.loadRecord(*copyTarget)->userName, "ada");
    EXPECT_EQ(KeptPasswords::readKeychainItem(machine->id()), "pw");

    auto moved = std::make_shared<FakeMachine>();
    TemporaryFolder movedFolder;
    moved->machineFolder = movedFolder.path();
    Record record{"ada", KeptPasswords::Origin::made, Status::checked, std::nullopt, std::nullopt};
    run(kept.carryOver(record, machine->id(), moved)).value();
    EXPECT_EQ(KeptPasswords::readKeychainItem(moved->id()), "pw");
    EXPECT_EQ(Record::decode(readText(moved->folder() / "kept-password.json")), record);
}

// A keychain that answers only when the test lets it.
class SlowPasswords final : public KeptPasswords::Store {
public:
    void write(const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&) override {}
    std::optional<std::string> read(const std::string&, const std::string&) override {
        dispatch::detail::BlockedScope waiting;  // a keychain that hangs is not work in progress
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return released; });
        return "late";
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        condition.notify_all();
    }
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
};

TEST(KeptPasswordsTiming, PasswordAnswersNoneAtThreeSecondsAndOnlyOnce) {
    auto slow = std::make_shared<SlowPasswords>();
    KeptPasswords::setStore(slow);
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);

    int answers = 0;
    std::optional<std::string> answer = "unset";
    dispatch::spawn(dispatch::main(), KeptPasswords::password(UUID::random()),
                    [&](dispatch::Result<std::optional<std::string>> r) {
                        ++answers;
                        answer = r.value();
                    });
    clock->advance(2900ms);
    pumpMainUntil([] { return false; }, 50ms);
    EXPECT_EQ(answers, 0);
    clock->advance(100ms);
    ASSERT_TRUE(pumpMainUntil([&] { return answers == 1; }));
    EXPECT_FALSE(answer);
    slow->release();
    pumpMainUntil([] { return false; }, 100ms);
    EXPECT_EQ(answers, 1);
    KeptPasswords::setStore(nullptr);
}

TEST_F(KeptPasswordsTest, TouchIDRequestsAreAnsweredOnceWithTheKeptPasswordOrAFailure) {
    ControlServer server(controlFolder.path(), machine->id(), [](const nlohmann::json&) { return result("signedIn"); });
    MachineReport report;
    report.id = machine->id();
    report.status = MachineStatus::running;
    report.canCheckAccount = true;
    report.touchIDRequest = TouchIDRequest{UUID::random(), "ada"};

    // None kept: the guest hears why.
    kept.handleReport(report, machine);
    EXPECT_EQ(kept.couldCheck.peek().at(machine->id()), true);
    ASSERT_TRUE(pumpMainUntil([&] { return server.requests().size() == 1; }));
    auto first = server.requests()[0]["params"];
    EXPECT_EQ(first["request"], report.touchIDRequest->id.string());
    EXPECT_FALSE(first.contains("password"));
    EXPECT_EQ(first["failure"], "Brisel keeps no password for \u201Cada\u201D in this VM.");

    // The same request in the next report is not answered again.
    kept.handleReport(report, machine);
    pumpMainUntil([] { return false; }, 200ms);
    EXPECT_EQ(server.requests().size(), 1u);

    kept.keep("pw", "ada", KeptPasswords::Origin::user, *machine);
    report.touchIDRequest = TouchIDRequest{UUID::random(), "ada"};
    report.canCheckAccount.reset();
    kept.handleReport(report, machine);
    EXPECT_EQ(kept.couldCheck.peek().at(machine->id()), false);
    ASSERT_TRUE(pumpMainUntil([&] { return server.requests().size() == 2; }));
    auto second = server.requests()[1];
    EXPECT_EQ(second["method"], "brisel/touch-id");
    EXPECT_EQ(second["params"]["password"], "pw");
    EXPECT_EQ(second["params"]["request"], report.touchIDRequest->id.string());
}

TEST_F(KeptPasswordsTest, ControlRequestFailuresGiveTheirTexts) {
    // Nobody serves the machine.
    auto none = run(KeptPasswords::controlRequest("brisel/sign-in", {}, machine->id(), controlFolder.path())).value();
    EXPECT_EQ(none.result, "failed");
    EXPECT_EQ(none.reason, "The selected VM has no private control socket. Start it in Brisel and try again.");

    {
        ControlServer server(controlFolder.path(), machine->id(), [](const nlohmann::json&) { return std::nullopt; });
        auto ended = run(KeptPasswords::controlRequest("brisel/sign-in", {}, machine->id(), controlFolder.path())).value();
        EXPECT_EQ(ended.result, "unknown");
        EXPECT_EQ(ended.reason, "the VM ended the connection before it answered.");
    }
    {
        ControlServer server(controlFolder.path(), machine->id(), [](const nlohmann::json&) {
            return std::optional<std::string>(result("typed", R"(,"reason":"r","prompt":"Password:")") + "{ignored");
        });
        KeptPasswords::Params params;
        params["password"] = std::string("pw");
        params["submit"] = true;
        params["names"] = std::vector<std::string>{"ada", "grace"};
        auto typed = run(KeptPasswords::controlRequest("brisel/type-password", params, machine->id(), controlFolder.path()))
                         .value();
        EXPECT_EQ(typed, (KeptPasswords::SignIn{"typed", "r", "Password:"}));
        auto sent = server.requests().at(0)["params"];
        EXPECT_EQ(sent["submit"], true);
        EXPECT_EQ(sent["names"], nlohmann::json({"ada", "grace"}));
    }
    KeptPasswords::Params broken;
    broken["password"] = std::string("\xff\xfe");
    auto unmade = run(KeptPasswords::controlRequest("brisel/sign-in", broken, machine->id(), controlFolder.path())).value();
    EXPECT_EQ(unmade, (KeptPasswords::SignIn{"failed", "the request couldn't be made.", std::nullopt}));
}

TEST_F(KeptPasswordsTest, AnAnswerThatNeverComesEndsAfterNinetySecondsOnTheClock) {
    std::atomic<bool> stop{false};
    ControlServer server(controlFolder.path(), machine->id(), [&](const nlohmann::json&) {
        while (!stop) std::this_thread::sleep_for(10ms);
        return std::optional<std::string>();
    });
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    std::optional<KeptPasswords::SignIn> answer;
    dispatch::spawn(dispatch::main(), KeptPasswords::controlRequest("brisel/sign-in", {}, machine->id(), controlFolder.path()),
                    [&](dispatch::Result<KeptPasswords::SignIn> r) { answer = r.value(); });
    ASSERT_TRUE(pumpMainUntil([&] { return server.requests().size() == 1; }));
    clock->advance(89s);
    pumpMainUntil([] { return false; }, 300ms);
    EXPECT_FALSE(answer);
    clock->advance(2s);
    ASSERT_TRUE(pumpMainUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->result, "unknown");
    EXPECT_EQ(answer->reason, "the VM didn't answer within a minute and a half.");
    stop = true;
}

TEST(KeptPasswordsAnswers, AnswerLinesReadAsTheirResults) {
    using SignIn = KeptPasswords::SignIn;
    const struct {
        const char* line;
        SignIn expected;
    } cases[] = {
        {R"({"result":{"result":"done"}})", {"done", std::nullopt, std::nullopt}},
        {R"({"result":{"result":"failed","reason":"why","prompt":7}})", {"failed", "why", std::nullopt}},
        {R"({"error":{"code":-32602,"message":"password is required"}})", {"failed", "password is required", std::nullopt}},
        {R"({"error":{"code":-32602}})", {"failed", "the VM didn't take it.", std::nullopt}},
        {R"({"result":{"result":5}})", {"failed", "the VM's answer couldn't be read.", std::nullopt}},
        {R"({"result":"done"})", {"failed", "the VM's answer couldn't be read.", std::nullopt}},
        {R"([1,2])", {"failed", "the VM's answer couldn't be read.", std::nullopt}},
        {"not json", {"failed", "the VM's answer couldn't be read.", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(KeptPasswords::readAnswer(c.line), c.expected) << c.line;
}

TEST_F(KeptPasswordsTest, ReadersOfTheFieldsRedrawWhenTheyChange) {
    kept.keep("pw", "ada", KeptPasswords::Origin::user, *machine);
    int runs = 0;
    std::optional<std::string> seen;
    ObservedUpdate update([&] {
        ++runs;
        seen = kept.obsoleteUserName(*machine);
    });
    EXPECT_EQ(runs, 1);
    kept.markFailed(std::nullopt, *machine, kept.revision(*machine));
    ASSERT_TRUE(pumpMainUntil([&] { return runs == 2; }));
    EXPECT_EQ(seen, "ada");
}

TEST_F(KeptPasswordsTest, UpdateRequestsAreTakenOnce) {
    kept.requestUpdate(*machine);
    EXPECT_TRUE(kept.takeUpdateRequest(*machine));
    EXPECT_FALSE(kept.takeUpdateRequest(*machine));
}

// The whole service against a real Secret Service on a private bus: keep, check in the guest, copy,
// carry over and forget.
TEST(KeptPasswordsKeychain, KeepCheckCopyAndForgetInTheSecretService) {
    keychain::testing::PrivateKeyring keyring;
    if (!keyring.ready()) GTEST_SKIP() << "no keyring daemon could be started on a private session bus";
    KeptPasswords::setStore(nullptr);
    TemporaryFolder folder, control, copyFolder;
    ::chmod(control.path().c_str(), 0700);
    auto machine = std::make_shared<FakeMachine>();
    machine->machineFolder = folder.path();
    KeptPasswords kept(control.path());
    kept.keep("correct horse", "ada", KeptPasswords::Origin::user, *machine);
    EXPECT_EQ(run(KeptPasswords::password(machine->id())).value(), "correct horse");
    kept.keep("battery staple", "ada", KeptPasswords::Origin::user, *machine);
    EXPECT_EQ(KeptPasswords::readKeychainItem(machine->id()), "battery staple");

    ControlServer server(control.path(), machine->id(), [](const nlohmann::json& request) {
        return result(request["params"]["password"] == "battery staple" ? "matches" : "differs");
    });
    kept.couldCheck.modify([&](auto& table) { table[machine->id()] = true; });
    kept.checkAccount(machine);
    ASSERT_TRUE(pumpMainUntil([&] { return kept.checking.peek().empty(); }));
    EXPECT_EQ(kept.loadRecord(*machine)->status, Status::checked);

    auto copy = std::make_shared<FakeMachine>();
    copy->machineFolder = copyFolder.path();
    run(kept.copy(machine, copy)).value();
    EXPECT_EQ(KeptPasswords::readKeychainItem(copy->id()), "battery staple");

    kept.forget(*machine);
    EXPECT_EQ(run(KeptPasswords::password(machine->id())).value(), std::nullopt);
    EXPECT_EQ(KeptPasswords::readKeychainItem(copy->id()), "battery staple") << "the copy is its own item";
}

}  // namespace
}  // namespace brisel
