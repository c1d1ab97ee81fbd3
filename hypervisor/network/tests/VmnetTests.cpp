#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "hypervisor/network/NetworkTrace.h"
#include "hypervisor/network/VmnetBackend.h"
#include "hypervisor/network/VmnetInterface.h"
#include "hypervisor/network/tests/NetworkHarness.h"
#include "hypervisor/network/tests/TapGuest.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/vmnet/Vmnet.h"

namespace korvane {
namespace {

using namespace test;
using namespace std::chrono_literals;

// A dispatch clock whose time moves only when the test (or a retry's wait) moves it: a wait for a
// deadline is recorded and moves the time there at once.
class VirtualTiming final : public dispatch::Clock {
public:
    dispatch::Time now() const { return m_clock->uptime(); }
    dispatch::Time uptime() const override { return m_clock->uptime(); }
    dispatch::ContinuousTime continuous() const override { return m_clock->continuous(); }
    TimerID schedule(dispatch::Time deadline, dispatch::Duration leeway, std::function<void()> fire) override {
        return m_clock->schedule(deadline, leeway, std::move(fire));
    }
    bool cancel(TimerID id) override { return m_clock->cancel(id); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, dispatch::Time deadline,
                   const std::function<bool()>& ready) override {
        if (ready() || deadline == dispatch::distantFuture) return m_clock->waitUntil(lock, condition, deadline, ready);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - uptime()));
        lock.unlock();
        m_clock->advanceTo(deadline);
        lock.lock();
        return ready();
    }
    void advance(std::chrono::milliseconds by) { m_clock->advance(by); }
    std::vector<std::chrono::milliseconds> sleeps;

private:
    std::shared_ptr<dispatch::VirtualClock> m_clock =
        std::make_shared<dispatch::VirtualClock>(dispatch::Time(std::chrono::hours(5)));
};

class Traces {
public:
    Traces() {
        setNetworkTraceSink([this](const std::string& category, const std::string& message) {
            std::lock_guard guard(m_lock);
            m_lines.push_back("[" + category + "] " + message);
        });
    }
    ~Traces() { setNetworkTraceSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class VmnetStart : public ::testing::Test {
protected:
    void TearDown() override {
        vmnet::setBehaviour(vmnet::Behaviour::neverAnswer);
        vmnet::releaseHungCalls();
        vmnet::setBehaviour(vmnet::Behaviour::answer);
    }
    std::optional<uint32_t> failureOf(std::future<std::shared_ptr<VmnetInterface>>& opening) {
        try {
            opening.get();
        } catch (const VmnetInterface::Failure& failure) {
            message = failure.what();
            return failure.status().value_or(0);
        }
        return std::nullopt;
    }
    // Waits until the service has received `calls` start calls in all.
    void waitForCalls(int calls) {
        for (int i = 0; i < 500 && vmnet::startCalls() < calls; ++i) std::this_thread::sleep_for(2ms);
    }
    std::string message;
    std::shared_ptr<VirtualTiming> clock = std::make_shared<VirtualTiming>();
    dispatch::ScopedClock installed{clock};
    VirtualTiming& timing = *clock;
    VmnetInterface::Stall stall{timing.now()};
    Traces traces;
};

TEST_F(VmnetStart, RetriesAFailingStartThreeTimes) {
    vmnet::setBehaviour(vmnet::Behaviour::failStatus);
    auto opening = std::async(std::launch::async, [&] { return VmnetInterface::open(VmnetInterface::Mode::shared(1500), stall); });
    EXPECT_EQ(failureOf(opening), 1001u);
    EXPECT_EQ(message, "vmnet didn't start the interface (status 1001)");
    EXPECT_EQ(timing.sleeps, (std::vector<std::chrono::milliseconds>{200ms, 500ms, 1000ms}));
    std::string line = "[vmnet] the Shared (MTU 1500) interface didn't start (status 1001): trying again";
    EXPECT_EQ(traces.lines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(VmnetStart, ARefusedCallIsNotRetried) {
    vmnet::setBehaviour(vmnet::Behaviour::nullHandle);
    int before = vmnet::startCalls();
    auto opening = std::async(std::launch::async, [&] { return VmnetInterface::open(VmnetInterface::Mode::host(), stall); });
    EXPECT_EQ(failureOf(opening), 0u);
    EXPECT_EQ(message, "vmnet isn't answering: macOS's network sharing (InternetSharing) may be stuck");
    EXPECT_EQ(vmnet::startCalls(), before + 1);
}

TEST_F(VmnetStart, AHangingServiceIsGivenUpAndGated) {
    vmnet::setBehaviour(vmnet::Behaviour::neverAnswer);
    int before = vmnet::startCalls();
    auto first = std::async(std::launch::async, [&] { return VmnetInterface::open(VmnetInterface::Mode::shared(1500), stall); });
    waitForCalls(before + 1);
    timing.advance(9999ms);
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    timing.advance(1ms);
    EXPECT_EQ(failureOf(first), 0u);
    EXPECT_EQ(traces.lines().back(), "[vmnet] vmnet hasn't answered the Shared (MTU 1500) interface's start in 10 seconds: "
                                     "macOS's network sharing (InternetSharing) may be stuck");
    // Within 60 s of the hanging attempt, a new start fails at once without reaching the service.
    timing.advance(30000ms);
    auto second = std::async(std::launch::async, [&] { return VmnetInterface::open(VmnetInterface::Mode::host(), stall); });
    EXPECT_EQ(failureOf(second), 0u);
    EXPECT_EQ(vmnet::startCalls(), before + 1);
    EXPECT_EQ(traces.lines().back(), "[vmnet] the host-only interface isn't started: vmnet hasn't answered an earlier start");
    // After 60 s one attempt goes through again; an on-time answer clears the stall.
    timing.advance(30001ms);
    vmnet::setBehaviour(vmnet::Behaviour::failStatus);
    auto third = std::async(std::launch::async, [&] { return VmnetInterface::open(VmnetInterface::Mode::host(), stall); });
    EXPECT_EQ(failureOf(third), 1001u);
    EXPECT_EQ(vmnet::startCalls(), before + 5);
    std::lock_guard guard(stall.lock);
    EXPECT_EQ(stall.late, 0);
}

TEST_F(VmnetStart, AStartCallThatNeverReturnsIsReportedSo) {
    vmnet::setBehaviour(vmnet::Behaviour::hangCall);
    int before = vmnet::startCalls();
    auto opening = std::async(std::launch::async, [&] { return VmnetInterface::open(VmnetInterface::Mode::bridged("en0"), stall); });
    waitForCalls(before + 1);
    timing.advance(10000ms);
    EXPECT_EQ(failureOf(opening), 0u);
    EXPECT_EQ(traces.lines().back(), "[vmnet] vmnet hasn't answered the bridged to en0 interface's start in 10 seconds, nor "
                                     "returned from it: macOS's network sharing (InternetSharing) may be stuck");
}

TEST(VmnetInterfaceMode, Descriptions) {
    EXPECT_EQ(VmnetInterface::Mode::bridged("eth0").description(), "bridged to eth0");
    EXPECT_EQ(VmnetInterface::Mode::shared(9000).description(), "Shared (MTU 9000)");
    EXPECT_EQ(VmnetInterface::Mode::host().description(), "host-only");
}

// --- over the stand-in (root) ---

std::string rootSkipReason() {
    if (geteuid() != 0) return "needs root for network namespaces and TAP devices";
    if (shell("command -v dnsmasq >/dev/null && command -v nft >/dev/null && command -v busybox >/dev/null") != 0)
        return "needs dnsmasq, nftables and busybox (scripts/setup installs them)";
    return {};
}

Bytes initRebootRequest(uint32_t requested) {
    Bytes options = {53, 1, 3, 50, 4, uint8_t(requested >> 24), uint8_t(requested >> 16), uint8_t(requested >> 8),
                     uint8_t(requested)};
    Bytes frame = ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, guestMAC, 0x0800,
                           ipv4(0, 0xFFFFFFFF, 17, udp(0, 0xFFFFFFFF, 68, 67, dhcpMessage(1, options))));
    Bytes buffer(12 + frame.size(), 0);
    std::copy(frame.begin(), frame.end(), buffer.begin() + 12);
    return buffer;
}

TEST(VmnetBackend, GuestLeasesFromTheServiceAndStaleLeasesAreRefused) {
    if (auto reason = rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    vmnet::setBehaviour(vmnet::Behaviour::answer);
    auto interface = VmnetInterface::open(VmnetInterface::Mode::shared(1500));
    EXPECT_EQ(interface->maximumFrame(), 1514);
    ASSERT_TRUE(interface->subnet());
    EXPECT_EQ(*interface->subnet(), (FrameFitter::Subnet{ip(192, 168, 64, 1), 0xFFFFFF00}));
    Traces traces;
    {
        auto backend = VmnetBackend::create(interface, false);
        std::mutex lock;
        std::vector<NetworkFrame> delivered;
        backend->setDeliver([&](NetworkFrame frame) {
            // Only the backend's own replies: the service's network sends frames of its own too.
            if (!frame.isIPv4) return;
            std::lock_guard guard(lock);
            delivered.push_back(std::move(frame));
        });
        // A stale lease of another network is refused here and never reaches the service.
        uint64_t written = vmnet::writtenPackets(interface->platformHandle());
        backend->send(initRebootRequest(ip(10, 1, 2, 3)), 12, false);
        backend->queue().sync([] {});
        {
            std::lock_guard guard(lock);
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_TRUE(delivered[0].isIPv4);
            EXPECT_EQ(delivered[0].bytes.size(), 292u);
            EXPECT_EQ(delivered[0].bytes[284], 6);  // DHCPNAK
            EXPECT_EQ(readUInt32BE(delivered[0].bytes, 26), ip(192, 168, 64, 1));
        }
        backend->queue().sync([] {});
        EXPECT_EQ(vmnet::writtenPackets(interface->platformHandle()), written);
        // One of this network goes on to the service.
        backend->send(initRebootRequest(ip(192, 168, 64, 7)), 12, false);
        backend->queue().sync([] {});
        backend->queue().sync([] {});
        EXPECT_EQ(vmnet::writtenPackets(interface->platformHandle()), written + 1);
        backend->setDeliver(nullptr);
    }

    NetworkNamespace space;
    ASSERT_TRUE(space.ok);
    TapGuest guest(space, VmnetBackend::create(interface, false), true);
    ASSERT_TRUE(guest.ok);
    std::string output;
    EXPECT_EQ(space.run("busybox udhcpc -i " + guest.device + " -n -q -f -t 10 -T 1 -s /bin/true", &output), 0) << output;
    EXPECT_NE(output.find("lease of 192.168.64."), std::string::npos) << output;
    EXPECT_NE(output.find("obtained from 192.168.64.1"), std::string::npos) << output;
    auto lines = traces.lines();
    bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[net] the guest's address on the Shared (MTU 1500) network: ", 0) == 0;
    });
    EXPECT_FALSE(logged) << "a DHCP client sends from 0.0.0.0";
    interface->stop();
}

TEST(VmnetInterfaceStarted, WritesInBatchesAndStopsOnce) {
    if (auto reason = rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    vmnet::setBehaviour(vmnet::Behaviour::answer);
    auto interface = VmnetInterface::open(VmnetInterface::Mode::host());
    EXPECT_EQ(*interface->subnet(), (FrameFitter::Subnet{ip(192, 168, 65, 1), 0xFFFFFF00}));
    const auto& handle = interface->platformHandle();
    std::vector<Bytes> frames(70, arpRequest(guestMAC, ip(192, 168, 65, 9), ip(192, 168, 65, 1)));
    interface->send(frames);
    EXPECT_EQ(vmnet::writeCalls(handle), 3u);  // 32, 32 and 6
    EXPECT_EQ(vmnet::writtenPackets(handle), 70u);
    interface->stop();
    interface->stop();
    interface->send(frames);
    EXPECT_EQ(vmnet::writtenPackets(handle), 70u);
    interface->setReceiver([](std::vector<Bytes>) { ADD_FAILURE() << "a stopped interface delivered frames"; });
}

TEST(VmnetInterfaceStarted, BridgedSubnetIsTheHostInterfaces) {
    if (auto reason = rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    vmnet::setBehaviour(vmnet::Behaviour::answer);
    auto bridged = VmnetInterface::open(VmnetInterface::Mode::bridged("lo"));
    EXPECT_FALSE(bridged->hostSubnet());
    EXPECT_EQ(bridged->subnet(), (FrameFitter::Subnet{ip(127, 0, 0, 1), 0xFF000000}));
    EXPECT_EQ(bridged->maximumFrame(), 1514);
    bridged->stop();
    auto nowhere = VmnetInterface::open(VmnetInterface::Mode::bridged("brisel-none0"));
    EXPECT_FALSE(nowhere->subnet());
    nowhere->stop();
}

TEST(VmnetBackend, LocalCardsLoseRoutesAndNameServers) {
    if (auto reason = rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    vmnet::setBehaviour(vmnet::Behaviour::answer);
    auto interface = VmnetInterface::open(VmnetInterface::Mode::shared(1500));
    char folder[] = "/tmp/brisel-vmnet-lease-XXXXXX";
    std::string script = std::string(mkdtemp(folder)) + "/lease";
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"lease router=$router dns=$dns\"\nexit 0\n";
    chmod(script.c_str(), 0755);
    struct Case {
        const char* name;
        bool keepsLocal;
        const char* lease;
    } cases[] = {
        {"main card", false, "lease router=192.168.64.1 dns=192.168.64.1"},
        {"local card", true, "lease router= dns="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkNamespace space;
        ASSERT_TRUE(space.ok);
        TapGuest guest(space, VmnetBackend::create(interface, c.keepsLocal), true);
        ASSERT_TRUE(guest.ok);
        std::string output;
        EXPECT_EQ(space.run("busybox udhcpc -i " + guest.device + " -n -q -f -t 10 -T 1 -s " + script, &output), 0);
        EXPECT_NE(output.find(c.lease), std::string::npos) << output;
    }
    std::filesystem::remove_all(std::filesystem::path(script).parent_path());

    // At most four addresses the guest uses are logged, each once.
    Traces traces;
    auto backend = VmnetBackend::create(interface, false);
    for (int last : {5, 6, 5, 7, 8, 9}) {
        Bytes frame = arpRequest(guestMAC, ip(192, 168, 64, last), ip(192, 168, 64, 1));
        frame.insert(frame.begin(), 12, 0);
        backend->send(frame, 12, false);
    }
    backend->queue().sync([] {});
    std::vector<std::string> expected;
    for (int last : {5, 6, 7, 8})
        expected.push_back("[net] the guest's address on the Shared (MTU 1500) network: 192.168.64." + std::to_string(last));
    EXPECT_EQ(traces.lines(), expected);
    // Forwarded sockets have nowhere to go on a host network: closed at once.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    backend->acceptForwarded(pair[0], 80);
    char byte;
    EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 0);
    ::close(pair[1]);
    interface->stop();
}

}  // namespace
}  // namespace korvane
