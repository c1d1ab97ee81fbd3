// A real Linux network stack (a TAP device in a namespace of the test) as the guest of the user-mode
// network. Everything stays on the host's loopback and inside the namespace.
#include <gtest/gtest.h>

#include <random>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hypervisor/network/NetworkTrace.h"
#include "hypervisor/network/PortForwards.h"
#include "hypervisor/network/UserNetwork.h"
#include "hypervisor/network/tests/LoopbackHTTPServer.h"
#include "hypervisor/network/tests/TapGuest.h"

namespace korvane {
namespace {

using namespace test;

bool hasTool(const char* name) { return shell(std::string("command -v ") + name + " >/dev/null") == 0; }

std::string skipReason() {
    if (geteuid() != 0) return "needs root for network namespaces and TAP devices";
    for (const char* tool : {"ip", "busybox", "curl"})
        if (!hasTool(tool)) return std::string("needs ") + tool + " (scripts/setup installs it)";
    return {};
}

class ScratchFolder {
public:
    ScratchFolder() {
        char name[] = "/tmp/brisel-guest-XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& text, bool executable = false) const {
        std::ofstream(file(name)) << text;
        if (executable) chmod(file(name).c_str(), 0755);
    }
    std::string path;
};

// The guest's DHCP client script: configures the lease and prints what it got.
const char* leaseScript = R"(#!/bin/sh
case "$1" in
bound|renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/$mask" dev "$interface"
    ip route add default via "$router" dev "$interface"
    echo "lease ip=$ip router=$router dns=$dns subnet=$subnet"
    ;;
esac
)";

class GuestStack : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (auto reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_TRUE(space.ok) << "could not make a network namespace";
        scratch.write("lease", leaseScript, true);
        scratch.write("resolv.conf", "nameserver 127.0.0.1\n");  // the relay test names its own server
        UserNetwork::Settings settings;
        settings.resolverFile = scratch.file("resolv.conf");
        network = UserNetwork::create({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, settings);
        guest = std::make_unique<TapGuest>(space, network, offloads());
        ASSERT_TRUE(guest->ok) << "could not make the TAP device";
    }
    void TearDown() override { guest.reset(); }
    virtual bool offloads() const { return true; }

    // Runs the DHCP client in the guest; returns its lease line.
    std::string lease() {
        std::string output;
        int status = space.run("busybox udhcpc -i " + guest->device + " -s " + scratch.file("lease") +
                                   " -n -q -f -t 5 -T 1",
                               &output);
        EXPECT_EQ(status, 0) << output;
        size_t at = output.find("lease ip=");
        return at == std::string::npos ? output : output.substr(at, output.find('\n', at) - at);
    }

    NetworkNamespace space;
    ScratchFolder scratch;
    std::shared_ptr<UserNetwork> network;
    std::unique_ptr<TapGuest> guest;
};

TEST_F(GuestStack, GetsItsLeaseAndPingsTheGateway) {
    EXPECT_EQ(lease(), "lease ip=10.0.2.15 router=10.0.2.2 dns=10.0.2.3 subnet=255.255.255.0");
    std::string output;
    EXPECT_EQ(space.run("busybox ping -c 2 -W 2 10.0.2.2", &output), 0) << output;
    EXPECT_NE(output.find("2 packets received"), std::string::npos) << output;
}

TEST_F(GuestStack, ReachesTheHostsLoopbackThroughTheNAT) {
    lease();
    LoopbackHTTPServer server;
    std::string output;
    EXPECT_EQ(space.run("curl -sS --max-time 10 -o " + scratch.file("small") + " http://10.0.2.2:" +
                            std::to_string(server.port) + "/bytes/1000",
                        &output),
              0)
        << output;
    std::ifstream file(scratch.file("small"), std::ios::binary);
    std::vector<uint8_t> body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, transferPattern(1000));
    // A port nobody listens on is refused at once, not left to time out.
    EXPECT_EQ(space.run("curl -sS --max-time 5 http://10.0.2.2:1/", &output), 7) << output;  // 7: couldn't connect
}

TEST_F(GuestStack, ResolvesNamesThroughTheRelay) {
    if (!hasTool("dnsmasq") || !hasTool("dig")) GTEST_SKIP() << "needs dnsmasq and dig (scripts/setup installs them)";
    lease();
    std::string pidFile = scratch.file("dnsmasq.pid");
    struct Stopper {
        std::string pidFile;
        ~Stopper() { shell("[ -f " + pidFile + " ] && kill $(cat " + pidFile + ")"); }
    } stopper{pidFile};
    // The relay asks port 53 of the first name server, so the test's server takes a loopback
    // address of its own: one that no other run on this machine holds.
    std::mt19937 random(std::random_device{}());
    bool started = false;
    for (int attempt = 0; attempt < 8 && !started; ++attempt) {
        std::string address = "127." + std::to_string(64 + random() % 128) + "." + std::to_string(random() % 256) +
                              "." + std::to_string(1 + random() % 254);
        scratch.write("resolv.conf", "nameserver " + address + "\n");
        started = shell("dnsmasq --no-resolv --no-hosts --listen-address=" + address + " --bind-interfaces --port=53 "
                        "--address=/relay.brisel.test/192.0.2.77 --pid-file=" + pidFile + " --user=root 2>/dev/null") == 0;
    }
    ASSERT_TRUE(started) << "no free loopback address for the test's name server";
    struct Case {
        const char* name;
        const char* options;
    } cases[] = {{"UDP", "+notcp"}, {"TCP", "+tcp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        EXPECT_EQ(space.run(std::string("dig +short +time=2 +tries=2 ") + c.options + " @10.0.2.3 relay.brisel.test", &output), 0);
        EXPECT_EQ(output, "192.0.2.77\n");
    }
}

class GuestTransfers : public GuestStack {
protected:
    bool offloads() const override { return GetParam(); }
};

TEST_P(GuestTransfers, LargeTransfersPassBothWays) {
    lease();
    LoopbackHTTPServer server;
    const size_t size = 24 << 20;
    std::string url = "http://10.0.2.2:" + std::to_string(server.port);
    std::string output;
    ASSERT_EQ(space.run("curl -sS --max-time 50 -o " + scratch.file("down") + " " + url + "/bytes/" + std::to_string(size),
                        &output),
              0)
        << output;
    std::ifstream down(scratch.file("down"), std::ios::binary);
    std::vector<uint8_t> received((std::istreambuf_iterator<char>(down)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(received == transferPattern(size)) << "received " << received.size() << " bytes";

    auto upload = transferPattern(size);
    std::reverse(upload.begin(), upload.end());
    std::ofstream(scratch.file("up"), std::ios::binary).write(reinterpret_cast<const char*>(upload.data()), long(size));
    ASSERT_EQ(space.run("curl -sS --max-time 50 -T " + scratch.file("up") + " " + url + "/up", &output), 0) << output;
    EXPECT_EQ(output, "ok");
    EXPECT_TRUE(server.uploaded() == upload) << "uploaded " << server.uploaded().size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(SegmentationOffload, GuestTransfers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "on" : "off"; });

TEST_F(GuestStack, PortForwardsReachAServerInTheGuest) {
    lease();
    scratch.write("index.html", "served from the guest\n");
    ASSERT_EQ(space.run("busybox httpd -p 8080 -h " + scratch.path), 0);
    std::vector<std::string> traces;
    setNetworkTraceSink([&](const std::string&, const std::string& message) { traces.push_back(message); });
    // A host port that something already answers on.
    LoopbackHTTPServer other;
    std::weak_ptr<UserNetwork> weak = network;
    auto handler = [weak](int fd, uint16_t guestPort) {
        if (auto n = weak.lock()) {
            n->acceptForwarded(fd, guestPort);
        } else {
            ::close(fd);
        }
    };
    uint16_t free = 0;
    ::close(hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), free));
    PortForwards forwards;
    std::vector<PortForward> wanted = {{free, 8080}, {other.port, 8080}};
    auto failed = forwards.apply(wanted, handler);
    EXPECT_EQ(failed, (std::vector<PortForward>{{other.port, 8080}}));
    failed = forwards.apply(wanted, handler);  // reported again, traced once
    EXPECT_EQ(failed.size(), 1u);
    setNetworkTraceSink(nullptr);
    EXPECT_EQ(traces, std::vector<std::string>{"port " + std::to_string(other.port) +
                                               " of the Mac's is taken: not forwarded to the guest's 8080"});
    ASSERT_EQ(forwards.listeners().size(), 1u);
    EXPECT_EQ(forwards.listeners()[0]->socketCount(), 2u);
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        std::string output;
        EXPECT_EQ(shell("curl -sS --max-time 10 http://" + std::string(host) + ":" + std::to_string(free) + "/index.html",
                        &output),
                  0);
        EXPECT_EQ(output, "served from the guest\n");
    }
    // The guest sees the connection coming from the gateway.
    std::string output;
    space.run("busybox netstat -tn", &output);
    EXPECT_NE(output.find("10.0.2.2:49"), std::string::npos) << output;
    // Removing the forward closes its listening sockets.
    forwards.apply({}, handler);
    EXPECT_NE(shell("curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(free) + "/", &output), 0);
}

}  // namespace
}  // namespace korvane
