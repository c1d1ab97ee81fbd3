#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hypervisor/network/VmnetInterface.h"
#include "hypervisor/network/tests/TapGuest.h"
#include "machine/devices/InternetSharingError.h"
#include "machine/devices/MACAddress.h"
#include "machine/devices/NetworkRelay.h"
#include "machine/devices/PortForwarder.h"
#include "platform/virtualization/FileHandleNetworkAttachment.h"
#include "platform/vmnet/LeaseScript.h"
#include "platform/vmnet/Vmnet.h"

namespace brisel {
namespace {

using korvane::test::NetworkNamespace;
using korvane::test::shell;
using korvane::test::TapGuest;
using namespace std::chrono_literals;

TEST(MACAddressText, Table) {
    const struct {
        const char* text;
        std::optional<MACAddress> bytes;
    } cases[] = {
        {"52:54:00:12:34:56", MACAddress{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
        {"52:54:0:12:34:5", MACAddress{0x52, 0x54, 0x00, 0x12, 0x34, 0x05}},
        {"AA:bb:Cc:dD:ee:FF", MACAddress{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {":52::54:0:12:34:56:", MACAddress{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},  // empty parts are skipped
        {"52:54:00:12:34", std::nullopt},
        {"52:54:00:12:34:56:78", std::nullopt},
        {"52:54:00:12:34:100", std::nullopt},
        {"52:54:00:12:34:g6", std::nullopt},
        {"52:54:00:12:34:-1", std::nullopt},
        {"52-54-00-12-34-56", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizedMACAddress(c.text), c.bytes);
    }
}

uint32_t address(const char* dotted) {
    in_addr value{};
    inet_pton(AF_INET, dotted, &value);
    return value.s_addr;
}

TEST(LeasedAddress, PicksTheLongestMatchingLease) {
    const MACAddress mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    const struct {
        const char* name;
        const char* leases;
        std::optional<const char*> expected;
    } cases[] = {
        {"one block", "{\n\tname=x\n\tip_address=192.168.64.2\n\thw_address=1,52:54:0:12:34:56\n\tlease=0x10\n}\n", "192.168.64.2"},
        {"no comma in the hardware address", "{\nip_address=192.168.64.9\nhw_address=52:54:00:12:34:56\n}", "192.168.64.9"},
        {"longest lease wins",
         "{\nip_address=192.168.64.2\nhw_address=1,52:54:0:12:34:56\nlease=0x20\n}\n"
         "{\nip_address=192.168.64.3\nhw_address=1,52:54:0:12:34:56\nlease=0x10\n}\n",
         "192.168.64.2"},
        {"a later equal lease replaces",
         "{\nip_address=192.168.64.2\nhw_address=1,52:54:0:12:34:56\nlease=0x20\n}\n"
         "{\nip_address=192.168.64.4\nhw_address=1,52:54:0:12:34:56\nlease=0x20\n}\n",
         "192.168.64.4"},
        {"missing lease counts as zero",
         "{\nip_address=192.168.64.5\nhw_address=1,52:54:0:12:34:56\n}\n"
         "{\nip_address=192.168.64.6\nhw_address=1,52:54:0:12:34:56\nlease=zz\n}\n",
         "192.168.64.6"},
        {"other MAC", "{\nip_address=192.168.64.2\nhw_address=1,52:54:0:12:34:57\n}", std::nullopt},
        {"bad address skipped",
         "{\nip_address=192.168.64.256\nhw_address=1,52:54:0:12:34:56\nlease=0x99\n}\n"
         "{\nip_address=192.168.64.7\nhw_address=1,52:54:0:12:34:56\nlease=0x1\n}\n",
         "192.168.64.7"},
        {"a later name replaces an earlier one", "{\nip_address=10.0.0.1\nhw_address=1,52:54:0:12:34:56\nip_address=10.0.0.2\n}",
         "10.0.0.2"},
        {"white space around lines", "{\n  \t ip_address=10.0.0.3 \r\n\thw_address=1,52:54:0:12:34:56\t\n}", "10.0.0.3"},
        {"empty value ignored", "{\nip_address=\nhw_address=1,52:54:0:12:34:56\n}", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = leasedAddress(mac, c.leases);
        if (c.expected) {
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, address(*c.expected));
        } else {
            EXPECT_FALSE(found);
        }
    }
}

TEST(LeasedAddress, TextReadsTheFile) {
    auto folder = std::filesystem::temp_directory_path() / ("brisel-leases-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto file = folder / "leases";
    std::ofstream(file) << "{\nip_address=192.168.64.12\nhw_address=1,52:54:0:aa:bb:cc\nlease=0x1\n}\n";
    auto mac = normalizedMACAddress("52:54:00:aa:bb:cc");
    EXPECT_EQ(leasedAddressText(mac, file), "192.168.64.12");
    EXPECT_EQ(leasedAddressText(std::nullopt, file), std::nullopt);
    EXPECT_EQ(leasedAddressText(mac, folder / "missing"), std::nullopt);
    std::filesystem::remove_all(folder);
}

// The lease script dnsmasq runs keeps one block per MAC address in the shared file.
TEST(LeaseScript, KeepsOneBlockPerMACAddress) {
    auto folder = std::filesystem::temp_directory_path() / ("brisel-lease-script-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto leases = folder / "dhcpd_leases";
    auto script = vmnet::writeLeaseScript(folder, leases).string();
    auto run = [&](const std::string& arguments, const std::string& expires = "4096") {
        return shell("DNSMASQ_LEASE_EXPIRES=" + expires + " " + script + " " + arguments);
    };
    ASSERT_EQ(run("add 52:54:00:00:00:01 192.168.64.2"), 0);
    ASSERT_EQ(run("add 52:54:00:00:00:02 192.168.64.3"), 0);
    ASSERT_EQ(run("old 52:54:00:00:00:01 192.168.64.4", "8192"), 0);
    ASSERT_EQ(run("add '52:54:00:00:00:03' '1.2.3.4;touch " + (folder / "owned").string() + "'"), 0);
    ASSERT_EQ(run("tftp 52:54:00:00:00:09 192.168.64.9"), 0);
    std::ifstream in(leases);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(leasedAddress(*normalizedMACAddress("52:54:00:00:00:01"), text), address("192.168.64.4")) << text;
    EXPECT_EQ(leasedAddress(*normalizedMACAddress("52:54:00:00:00:02"), text), address("192.168.64.3")) << text;
    EXPECT_FALSE(leasedAddress(*normalizedMACAddress("52:54:00:00:00:03"), text)) << text;
    EXPECT_FALSE(leasedAddress(*normalizedMACAddress("52:54:00:00:00:09"), text)) << text;
    EXPECT_NE(text.find("lease=0x2000"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(folder / "owned"));
    ASSERT_EQ(run("del 52:54:00:00:00:01 192.168.64.4"), 0);
    std::ifstream again(leases);
    text.assign((std::istreambuf_iterator<char>(again)), {});
    EXPECT_FALSE(leasedAddress(*normalizedMACAddress("52:54:00:00:00:01"), text)) << text;
    EXPECT_TRUE(leasedAddress(*normalizedMACAddress("52:54:00:00:00:02"), text)) << text;
    std::filesystem::remove_all(folder);
}

TEST(InternetSharingError, NamesThisHostsRemedyOnlyForAServiceThatDoesNotAnswer) {
    korvane::VmnetInterface::Failure silent;
    EXPECT_EQ(internetSharingError(silent),
              "This computer's network sharing for virtual machines isn't answering. Quit the machine and start it "
              "again, or restart your computer.");
    korvane::VmnetInterface::Failure refused(1001);
    EXPECT_EQ(internetSharingError(refused), refused.what());
    std::runtime_error other("something else");
    EXPECT_EQ(internetSharingError(other), "something else");
}

// A loopback port nobody listens on now (a port made from the process id may be another program's).
uint16_t freeLoopbackPort() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

std::string rootSkipReason() {
    if (geteuid() != 0) return "needs root for network namespaces and TAP devices";
    if (shell("command -v dnsmasq >/dev/null && command -v nft >/dev/null && command -v busybox >/dev/null && "
              "command -v curl >/dev/null") != 0)
        return "needs dnsmasq, nftables, busybox and curl (scripts/setup installs them)";
    return {};
}

// A guest behind the relay: a TAP device in a namespace of its own, joined to the relay's attachment.
struct GuestBehindRelay {
    NetworkNamespace space;
    std::unique_ptr<TapGuest> tap;
    std::string lease(std::string* output) {
        // udhcpc hands the address to its script, which puts it on the device.
        int status = space.run("busybox udhcpc -i " + tap->device +
                                   " -n -q -f -t 10 -T 1 -s " + scriptPath(),
                               output);
        return status == 0 ? *output : std::string();
    }
    static std::string scriptPath() {
        static std::string path = [] {
            std::string file = (std::filesystem::temp_directory_path() / ("brisel-udhcpc-" + std::to_string(getpid()))).string();
            std::ofstream(file) << "#!/bin/sh\n[ \"$1\" = bound ] || [ \"$1\" = renew ] || exit 0\n"
                                   "ip addr flush dev \"$interface\"\nip addr add \"$ip/24\" dev \"$interface\"\n"
                                   "for r in $router; do ip route replace default via \"$r\"; break; done\n";
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
            return file;
        }();
        return path;
    }
};

TEST(NetworkRelay, ForwardsRealTrafficToAGuestThatLeasedItsAddress) {
    if (auto reason = rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    vmnet::setBehaviour(vmnet::Behaviour::answer);
    auto interface = korvane::VmnetInterface::open(korvane::VmnetInterface::Mode::shared(1500));
    auto relay = NetworkRelay::start(interface, false);
    interface.reset();
    auto attachment = relay->attachment();
    EXPECT_EQ(relay->maximumFrame(), 1514);

    GuestBehindRelay guest;
    ASSERT_TRUE(guest.space.ok);
    guest.tap = std::make_unique<TapGuest>(guest.space, attachment->fileDescriptor());
    ASSERT_TRUE(guest.tap->ok);
    std::string output;
    ASSERT_NE(guest.lease(&output), "") << output;
    ASSERT_NE(output.find("lease of 192.168.64."), std::string::npos) << output;

    // The lease script has written the shared lease file by the time the client is bound.
    auto mac = normalizedMACAddress(TapGuest::mac);
    std::optional<std::string> leased;
    for (int i = 0; i < 50 && !leased; ++i) {
        leased = leasedAddressText(mac);
        if (!leased) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(leased) << "no lease for the guest in " << vmnet::leasesFile();
    EXPECT_NE(output.find("lease of " + *leased), std::string::npos) << output;

    // A server in the guest, reached with curl on the host's loopback through the forwarder.
    auto site = std::filesystem::temp_directory_path() / ("brisel-site-" + std::to_string(getpid()));
    std::filesystem::create_directories(site);
    std::ofstream(site / "hello.txt") << "hello from the guest\n";
    ASSERT_EQ(guest.space.run("busybox httpd -p 8080 -h " + site.string()), 0);
    // The server goes to the background at once; it answers a moment later, on a busy machine later still.
    std::string answer;
    for (int i = 0; i < 100 && guest.space.run("busybox wget -q -O - http://127.0.0.1:8080/hello.txt", &answer) != 0; ++i)
        std::this_thread::sleep_for(50ms);
    auto forwarder = PortForwarder::make(TapGuest::mac);
    uint16_t hostPort = freeLoopbackPort();
    EXPECT_TRUE(forwarder->apply({{hostPort, 8080}}).empty());
    std::string page;
    EXPECT_EQ(shell("curl --noproxy '*' -sS --max-time 10 http://127.0.0.1:" + std::to_string(hostPort) + "/hello.txt", &page), 0) << page;
    EXPECT_EQ(page, "hello from the guest\n");
    // A taken port is answered back; emptying the list closes the listener.
    auto second = PortForwarder::make(TapGuest::mac);
    auto failed = second->apply({{hostPort, 8080}});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].hostPort, hostPort);
    EXPECT_TRUE(forwarder->apply({}).empty());
    EXPECT_TRUE(forwarder->forwards().empty());
    EXPECT_NE(shell("curl --noproxy '*' -sS --max-time 5 http://127.0.0.1:" + std::to_string(hostPort) + "/hello.txt", &page), 0);

    // A new interface takes over; the attachment the card holds stays the same and carries frames.
    auto next = korvane::VmnetInterface::open(korvane::VmnetInterface::Mode::host());
    relay->replaceInterface(next);
    EXPECT_EQ(relay->attachment(), attachment);
    EXPECT_EQ(relay->maximumFrame(), next->maximumFrame());
    EXPECT_FALSE(relay->sender());
    ASSERT_NE(guest.lease(&output), "") << output;
    EXPECT_NE(output.find("lease of 192.168.65."), std::string::npos) << output;
    EXPECT_EQ(guest.space.run("ping -c 1 -W 5 192.168.65.1", &output), 0) << output;
    auto sender = relay->sender();
    ASSERT_TRUE(sender);
    EXPECT_EQ((*sender >> 8), (192u << 16 | 168u << 8 | 65u));

    relay->stop();
    forwarder->stop();
    guest.tap.reset();
    std::filesystem::remove_all(site);
}

TEST(NetworkRelay, AFailedStartKeepsNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers open a pipe of their own to check the thrown error's type, and there is none left.
    GTEST_SKIP() << "runs out of descriptors, which the sanitizers need themselves";
#endif
    // Descriptors run out: the socket pair can't be made and the caller's interface stays untouched.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit tight = limit;
    std::vector<int> held;
    tight.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &tight);
    for (;;) {
        int descriptor = ::dup(0);
        if (descriptor < 0) break;
        held.push_back(descriptor);
    }
    EXPECT_THROW(NetworkRelay::start(nullptr, false), NetworkRelay::Failure);
    for (int descriptor : held) ::close(descriptor);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace brisel
