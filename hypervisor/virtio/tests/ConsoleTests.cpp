#include "hypervisor/virtio/AgentChannel.h"
#include "hypervisor/virtio/AgentTransfer.h"
#include "hypervisor/device/EngineError.h"
#include "foundation/PropertyList.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/virtio/VirtioConsole.h"
#include "hypervisor/virtio/tests/ConsoleDriver.h"
#include "platform/dispatch/VirtualClock.h"

#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace korvane {
namespace {

using brisel::PropertyList;

namespace fs = std::filesystem;
using testing::ConsoleDriver;
using testing::ControlMessage;
using testing::FakeGuest;

struct Console {
    FakeGuest guest{16 << 20};
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
    std::shared_ptr<AgentChannel> channels[4] = {std::make_shared<AgentChannel>(), std::make_shared<AgentChannel>(),
                                                 std::make_shared<AgentChannel>(), std::make_shared<AgentChannel>()};
    std::shared_ptr<VirtioConsole> console =
        VirtioConsole::create(guest.memory(), channels[0], channels[1], channels[2], channels[3]);
    ConsoleDriver driver{*console, guest};
    std::vector<std::string> events;  // what the channels reported, in order

    Console() {
        for (int i = 0; i < 4; ++i) {
            std::string port = std::to_string(i + 1);
            channels[i]->onConnection = [this, port](bool open) { events.push_back(port + (open ? " open" : " closed")); };
            channels[i]->onGuestGone = [this, port] { events.push_back(port + " gone"); };
            channels[i]->onLine = [this, port](const std::string& line) { events.push_back(port + " line " + line); };
        }
        for (int i = 0; i < 8; ++i) driver.postReceive(2, 256);
        for (uint32_t port = 1; port <= 4; ++port)
            for (int i = 0; i < 4; ++i) driver.postReceive(int(2 * port + 2), 64 * 1024);
    }
};

TEST(VirtioConsole, ConfigurationAndFeatures) {
    Console c;
    for (int width : {1, 2, 4, 8}) EXPECT_EQ(c.console->readBAR(4, 0x2004, width), 8u) << width;
    for (uint64_t offset : {0, 2, 8}) EXPECT_EQ(c.console->readBAR(4, 0x2000 + offset, 4), 0u);
    c.console->writeBAR(4, 0x2004, 4, 99);
    EXPECT_EQ(c.console->readBAR(4, 0x2004, 4), 8u);
    EXPECT_EQ(c.console->deviceFeatures(), (uint64_t(1) << 32) | 2);
    EXPECT_EQ(c.console->queueCount(), 14u);
    EXPECT_EQ(c.console->configuration().read(0, 4), 0x10431AF4u);
    EXPECT_EQ(c.console->configuration().read(0x08, 4) >> 8, 0x078000u);
}

TEST(VirtioConsole, AnnouncesNamedPortsAndOpensThem) {
    Console c;
    c.driver.sendControl(0, 0, 1);
    using M = ControlMessage;
    EXPECT_EQ(c.driver.takeControl(), (std::vector<M>{{1, 1, 0, ""}, {2, 1, 0, ""}, {3, 1, 0, ""}, {4, 1, 0, ""}}));
    c.driver.sendControl(0, 0, 0);  // other values: ignored
    c.driver.sendControl(9, 3, 1);  // no such port
    c.driver.sendControl(0, 6, 1);
    c.driver.sendControl(2, 3, 2);
    EXPECT_TRUE(c.driver.takeControl().empty());
    c.driver.sendControl(2, 3, 1);
    EXPECT_EQ(c.driver.takeControl(), (std::vector<M>{{2, 7, 1, "com.dravik.brisel.sign-in"}, {2, 6, 1, ""}}));
    for (uint32_t port = 1; port <= 4; ++port) {
        c.driver.postReceive(2, 256);
        c.driver.postReceive(2, 256);
        c.driver.sendControl(port, 3, 1);
        auto messages = c.driver.takeControl();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], (M{port, 7, 1, VirtioConsole::portNames[port - 1]}));
        EXPECT_EQ(messages[1], (M{port, 6, 1, ""}));
    }
    EXPECT_TRUE(c.events.empty()) << "the host's PORT_OPEN does not open the port";
    c.driver.sendControl(1, 6, 1);
    c.driver.sendControl(4, 6, 1);
    EXPECT_TRUE(c.console->isPortOpen(1));
    EXPECT_EQ(c.events, (std::vector<std::string>{"1 open", "4 open"}));
    // Control messages wait for buffers (two are left); a buffer smaller than a message cuts it.
    c.driver.sendControl(0, 0, 1);
    EXPECT_EQ(c.driver.takeControl().size(), 2u) << "out of buffers: the rest waits";
    for (int i = 0; i < 3; ++i) c.driver.postReceive(2, 4);
    auto rest = c.driver.takeUsed(2);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].size(), 4u);
}

TEST(VirtioConsole, LinesBothWays) {
    Console c;
    c.driver.openPort(1);
    c.driver.sendPort(1, "ab");
    c.driver.sendPort(1, "c\r\nd\n");
    EXPECT_EQ(c.events, (std::vector<std::string>{"1 open", "1 line abc", "1 line d"}));
    c.channels[0]->send("to the guest");
    EXPECT_EQ(c.driver.receivedText(1), "to the guest\n");

    // A port the guest has not opened drops lines; opening later does not bring them back.
    c.channels[2]->send("lost");
    c.driver.openPort(3);
    EXPECT_EQ(c.driver.receivedText(3), "");
    c.channels[2]->send("kept");
    EXPECT_EQ(c.driver.receivedText(3), "kept\n");

    // Port 0 and unused queues hand buffers back at once.
    c.driver.postReceive(0, 16);
    c.driver.postReceive(12, 16);
    EXPECT_EQ(c.driver.takeUsed(0), std::vector<std::string>{""});
    EXPECT_EQ(c.driver.takeUsed(12), std::vector<std::string>{""});

    // The guest closes the port: queued data is dropped, the channel hears of it.
    c.events.clear();
    c.driver.sendControl(1, 6, 0);
    EXPECT_FALSE(c.console->isPortOpen(1));
    EXPECT_EQ(c.events, std::vector<std::string>{"1 closed"});
}

TEST(VirtioConsole, SignInLinesAreNeverTracedWithTheirText) {
    ::setenv("KORVANE_TRACE", "agent", 0);
    if (!traceEnabled("agent")) GTEST_SKIP() << "agent traces were switched off for this process";
    Console c;
    c.driver.openPort(2);
    ::testing::internal::CaptureStderr();
    c.channels[1]->send("password hunter2");
    c.driver.sendPort(2, "typed s3cr3t\n");
    c.channels[0]->send("visible");
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.find("hunter2"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cr3t"), std::string::npos) << trace;
    EXPECT_NE(trace.find("visible"), std::string::npos) << trace;
    EXPECT_EQ(c.driver.receivedText(2), "password hunter2\n") << "only the trace withholds it";
}

TEST(VirtioConsole, LongWritesArriveInPieces) {
    Console c;
    c.driver.openPort(2);
    // Use up the buffers posted at the start: each takes one short line.
    for (int i = 0; i < 4; ++i) c.channels[1]->send("x");
    EXPECT_EQ(c.driver.takeUsed(6).size(), 4u);
    std::string data(9999, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    c.channels[1]->send(data);  // 9999 bytes and a line feed
    c.driver.postReceive(6, 1000);
    c.driver.postReceive(6, 5000);
    c.driver.postReceive(6, 4096);
    c.driver.postReceive(6, 4096);
    auto pieces = c.driver.takeUsed(6);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].size(), 1000u);
    EXPECT_EQ(pieces[1].size(), 3096u) << "the rest of the first 4096-byte piece";
    EXPECT_EQ(pieces[2].size(), 4096u);
    EXPECT_EQ(pieces[3].size(), 1808u);
    EXPECT_TRUE(pieces[0] + pieces[1] + pieces[2] + pieces[3] == data + "\n");
}

TEST(VirtioConsole, HoldsHostInputUntilReady) {
    Console c;
    c.driver.openPort(1);
    (void)c.driver.takeControl();
    {
        std::lock_guard guard(c.console->lock);
        c.console->isHoldingHostInput = true;
    }
    c.driver.sendControl(0, 0, 1);
    c.channels[0]->send("held");
    c.driver.postReceive(2, 64);
    c.driver.postReceive(4, 64);
    EXPECT_TRUE(c.driver.takeControl().empty());
    EXPECT_EQ(c.driver.receivedText(1), "");
    {
        std::lock_guard guard(c.console->lock);
        c.console->isHoldingHostInput = false;
    }
    c.console->deviceReady();
    EXPECT_EQ(c.driver.takeControl().size(), 4u);
    EXPECT_EQ(c.driver.receivedText(1), "held\n");
}

TEST(VirtioConsole, ResetAndDetach) {
    Console c;
    c.driver.openPort(1);
    c.driver.openPort(2);
    c.events.clear();
    c.driver.transport().write(0x14, 1, 0);  // reset: closes silently
    EXPECT_FALSE(c.console->isPortOpen(1));
    EXPECT_TRUE(c.events.empty());

    Console d;
    d.driver.openPort(1);
    d.driver.openPort(3);
    d.events.clear();
    d.console->detach(false);
    EXPECT_TRUE(d.events.empty());
    d.channels[0]->send("nowhere");
    EXPECT_EQ(d.driver.receivedText(1), "");

    Console e;
    e.driver.openPort(1);
    e.driver.openPort(3);
    e.events.clear();
    e.console->detach(true);
    EXPECT_EQ(e.events, (std::vector<std::string>{"1 gone", "1 closed", "3 gone", "3 closed"}));
}

TEST(VirtioConsole, RestoreReopensPortsAndGreets) {
    Console c;
    c.driver.openPort(1);
    c.driver.openPort(4);
    c.driver.sendPort(1, "hello\n");
    ASSERT_TRUE(c.channels[0]->legacyAgent());
    auto saved = c.console->saveState();
    c.console->detach(false);

    // The next machine's console binds the same channels on the same guest RAM.
    auto restored = VirtioConsole::create(c.guest.memory(), c.channels[0], c.channels[1], c.channels[2], c.channels[3]);
    c.events.clear();
    c.channels[0]->setLegacyAgent(false);
    restored->restoreState(saved);
    EXPECT_TRUE(restored->isPortOpen(1));
    EXPECT_FALSE(restored->isPortOpen(2));
    EXPECT_TRUE(restored->isPortOpen(4));
    EXPECT_TRUE(c.channels[0]->legacyAgent());
    EXPECT_EQ(c.events, (std::vector<std::string>{"1 open", "4 open"}));
    EXPECT_EQ(c.driver.receivedText(1), "");
    c.clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(c.driver.receivedText(1), "");
    c.clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(c.driver.receivedText(1), "hello\n") << "through the restored rings";

    // An old state without the optional keys leaves ports 2 to 4 closed.
    PropertyList old = PropertyList::decode(saved);
    old.dictionary().erase("signInOpen");
    old.dictionary().erase("otherPortsOpen");
    old.dictionary().erase("legacyAgent");
    auto again = VirtioConsole::create(c.guest.memory(), nullptr, nullptr, nullptr, nullptr);
    again->restoreState(old.encode());
    EXPECT_TRUE(again->isPortOpen(1));
    EXPECT_FALSE(again->isPortOpen(4));
    EXPECT_FALSE(again->channel(1)->legacyAgent());
    const std::vector<uint8_t> garbage(20, 7);
    EXPECT_THROW(again->restoreState(garbage), EngineError);
}

// A tiny guest agent answering file transfers on port 1, the way the Windows tools do.
TEST(VirtioConsole, FileTransfersBothWays) {
    Console c;
    c.driver.openPort(1);
    auto top = fs::temp_directory_path() / ("korvane-console-" + std::to_string(::getpid()));
    fs::remove_all(top);
    fs::create_directories(top / "out");
    fs::create_directories(top / "in");
    std::ofstream(top / "out" / "note.txt") << "from the host";
    auto transfer = c.channels[0]->transfer();

    std::promise<std::optional<AgentTransfer::Failure>> putDone;
    transfer->put({(top / "out" / "note.txt").string()}, AgentTransfer::Purpose::drop, nullptr,
                  [&](std::optional<AgentTransfer::Failure> failure) { putDone.set_value(failure); });
    auto expectLine = [&](const std::string& line) { EXPECT_EQ(c.driver.receivedText(1, true), line + "\n"); };
    expectLine("put-begin 1 drop 1 13");
    c.driver.sendPort(1, "ok\n");
    struct stat st {};
    ::stat((top / "out" / "note.txt").c_str(), &st);
    expectLine("put-file " + brisel::base64Encode(std::string_view("note.txt")) + " 13 " + std::to_string(st.st_mtim.tv_sec));
    c.driver.sendPort(1, "ok\n");
    expectLine("put-data " + brisel::base64Encode(std::string_view("from the host")));
    c.driver.sendPort(1, "ok\n");
    expectLine("put-end 1");
    c.driver.sendPort(1, "ok\n");
    EXPECT_EQ(putDone.get_future().get(), std::nullopt);

    // The guest offers a file; the host fetches it.
    std::promise<std::pair<std::vector<std::string>, std::optional<AgentTransfer::Failure>>> getDone;
    c.channels[0]->onLine = [&](const std::string& line) {
        auto offer = AgentTransfer::parseFilesLine(line);
        if (!offer) return;
        transfer->get(offer->offer, (top / "in").string(), nullptr, offer->bytes,
                      [&](std::vector<std::string> files, std::optional<AgentTransfer::Failure> failure) {
                          getDone.set_value({files, failure});
                      });
    };
    c.driver.sendPort(1, "files OFFER7 1 5\n");
    expectLine("get-begin OFFER7");
    c.driver.sendPort(1, "get-file " + brisel::base64Encode(std::string_view("a.txt")) + " 5 1700000000\n");
    expectLine("get-next");
    c.driver.sendPort(1, "get-data " + brisel::base64Encode(std::string_view("hello")) + "\n");
    expectLine("get-next");
    c.driver.sendPort(1, "get-end OFFER7\n");
    auto [files, failure] = getDone.get_future().get();
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(files, std::vector<std::string>{(top / "in" / "a.txt").string()});
    std::ifstream in(top / "in" / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    ::stat((top / "in" / "a.txt").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    fs::remove_all(top);
}

}  // namespace
}  // namespace korvane
