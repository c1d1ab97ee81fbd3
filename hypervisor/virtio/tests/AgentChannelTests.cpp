#include "hypervisor/virtio/AgentChannel.h"
#include "hypervisor/virtio/AgentTransfer.h"
#include "hypervisor/device/Trace.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace korvane {
namespace {

// Traces of the "agent" category are on for this test program.
const bool agentTracesOn = [] { return ::setenv("KORVANE_TRACE", "virtio,agent", 1) == 0; }();

struct Channel {
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
    std::shared_ptr<AgentChannel> channel = std::make_shared<AgentChannel>();
    std::mutex mutex;
    std::string wire;  // what the channel transmitted
    std::vector<std::string> lines, events;

    Channel() {
        channel->bind([this](std::vector<uint8_t> bytes) {
            std::lock_guard guard(mutex);
            wire.append(bytes.begin(), bytes.end());
        });
        channel->onLine = [this](const std::string& line) { lines.push_back(line); };
        channel->onHello = [this] { events.push_back("hello"); };
        channel->onFeatures = [this] { events.push_back("features"); };
        channel->onConnection = [this](bool open) { events.push_back(open ? "open" : "closed"); };
        channel->onGuestGone = [this] { events.push_back("gone"); };
    }
    void receive(const std::string& text) {
        channel->receive(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    std::string takeWire() {
        channel->transfer()->queue().sync([] {});
        std::lock_guard guard(mutex);
        return std::exchange(wire, {});
    }
};

TEST(AgentChannel, FramesLinesAcrossBuffers) {
    Channel c;
    c.receive("ab");
    c.receive("c\r\nd\n");
    c.receive("\xE2\x80\xA8padded\xE2\x80\xA9\r\n");
    c.receive("bad \xFF byte\n");
    EXPECT_EQ(c.lines, (std::vector<std::string>{"abc", "d", "padded", "bad \xEF\xBF\xBD byte"}));
    c.channel->send("to guest");
    EXPECT_EQ(c.takeWire(), "to guest\n");
}

TEST(AgentChannel, DropsUnterminatedLinesPastTheLimit) {
    Channel c;
    c.receive(std::string(AgentChannel::maximumBuffer, 'x'));
    c.receive("\n");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].size(), AgentChannel::maximumBuffer) << "exactly the limit stays";
    c.lines.clear();
    c.receive(std::string(AgentChannel::maximumBuffer, 'y'));
    c.receive("y");
    c.receive("next\n");
    EXPECT_EQ(c.lines, std::vector<std::string>{"next"});
}

TEST(AgentChannel, GreetingsAndFeatures) {
    Channel c;
    c.receive("hello\nfeatures a b  c\n");
    EXPECT_TRUE(c.channel->legacyAgent());
    EXPECT_EQ(c.channel->features(), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(c.events, (std::vector<std::string>{"hello", "features"}));
    EXPECT_EQ(c.lines, (std::vector<std::string>{"hello", "features a b  c"}));

    c.events.clear();
    c.receive("features z\nhello 2.1\n");  // the greeting is handled first whatever the order
    EXPECT_FALSE(c.channel->legacyAgent());
    EXPECT_EQ(c.channel->features(), std::set<std::string>{"z"});
    c.receive("hello 3\n");
    EXPECT_TRUE(c.channel->features().empty());
    c.events.clear();
    c.receive("hellox\n");
    EXPECT_TRUE(c.events.empty());
    EXPECT_EQ(c.lines.back(), "hellox");
}

TEST(AgentChannel, TransferRepliesNeverReachOnLine) {
    Channel c;
    std::optional<std::optional<AgentTransfer::Failure>> done;
    c.channel->transfer()->put({}, AgentTransfer::Purpose::clipboard, nullptr,
                               [&](std::optional<AgentTransfer::Failure> f) { done = f; });
    EXPECT_EQ(c.takeWire(), "put-begin 1 clipboard 0 0\n");
    c.receive("okay\nnope\nok\n");
    EXPECT_EQ(c.takeWire(), "put-end 1\n");
    c.receive("ok\nno thanks\nget-end x\n");
    c.takeWire();
    EXPECT_EQ(c.lines, (std::vector<std::string>{"okay", "nope"}));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, std::nullopt);
}

TEST(AgentChannel, ClosingDropsThePartialLineAndFailsTransfers) {
    Channel c;
    std::optional<AgentTransfer::Failure> failure;
    c.channel->transfer()->put({}, AgentTransfer::Purpose::drop, nullptr,
                               [&](std::optional<AgentTransfer::Failure> f) { failure = f; });
    c.takeWire();
    c.receive("part");
    c.channel->setPortOpen(false, true);
    c.receive("ial\n");
    c.takeWire();
    EXPECT_EQ(c.lines, std::vector<std::string>{"ial"});
    EXPECT_EQ(c.events, (std::vector<std::string>{"gone", "closed"}));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "Brisel Tools disconnected");
}

TEST(AgentChannel, ResumeGreetsOneSecondLater) {
    Channel c;
    c.channel->resumeAfterRestore(true);
    EXPECT_EQ(c.events, std::vector<std::string>{"open"});
    c.clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(c.takeWire(), "");
    c.clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(c.takeWire(), "hello\n");
    c.channel->resumeAfterRestore(false);
    c.clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(c.takeWire(), "");
}

TEST(AgentChannel, TracesLinesButNeverSecrets) {
    ASSERT_TRUE(agentTracesOn && traceEnabled("agent"));
    Channel c;
    auto traced = [&](const std::function<void()>& action) {
        ::testing::internal::CaptureStderr();
        action();
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(traced([&] { c.channel->send("poll"); }), "");
    EXPECT_EQ(traced([&] { c.receive("idle\n"); }), "");
    auto unbound = std::make_shared<AgentChannel>();
    EXPECT_NE(traced([&] { unbound->send("abc"); }).find("[agent] → abc (3 bytes), no port\n"), std::string::npos);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += char('a' + i % 26);
    std::string line = traced([&] { c.channel->send(hundred); });
    EXPECT_NE(line.find("→ " + hundred.substr(0, 40) + " (100 bytes)"), std::string::npos) << line;
    // Whole characters: an accented letter made of two code points counts once.
    std::string accented;
    for (int i = 0; i < 41; ++i) accented += "e\xCC\x81";
    line = traced([&] { c.receive(accented + "\n"); });
    EXPECT_NE(line.find("← " + accented.substr(0, 40 * 3) + " (123 bytes)"), std::string::npos) << line;

    c.channel->setTracesLineText(false);
    line = traced([&] {
        c.channel->send("password hunter2");
        c.receive("secret s3cr3t\n");
    });
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_NE(line.find("(16 bytes)"), std::string::npos) << line;
}

TEST(Trace, CategoryListsMatchWholeItems) {
    const struct { const char* list; const char* category; bool on; } cases[] = {
        {"agent", "agent", true},       {"net,agent", "agent", true}, {",,agent,", "agent", true},
        {"agents", "agent", false},     {" agent", "agent", false},  {"", "agent", false},
        {"virtio-fs", "virtio", false}, {"virtio,", "virtio", true},
    };
    for (const auto& c : cases) EXPECT_EQ(traceListContains(c.list, c.category), c.on) << c.list;
}

}  // namespace
}  // namespace korvane
