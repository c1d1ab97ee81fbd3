// Address leases on the engine's networks, the uplink file and the default route's endpoint.
#include "machine/containers/engine/NetworkFabric.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/DockerNetwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <nlohmann/json.hpp>

namespace brisel::containers {
namespace {

DockerNetwork networkOf(const char* subnet, const char* gateway, const char* range = nullptr) {
    DockerNetwork network;
    network.id = std::string(64, 'e');
    network.name = "mynet";
    network.subnet = Subnet::parse(subnet);
    network.gateway = IPv4::parse(gateway);
    if (range) network.ipRange = Subnet::parse(range);
    return network;
}

std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const ContainerError& error) {
        return std::to_string(error.status()) + " " + error.message();
    }
    return "";
}

TEST(NetworkFabric, LeasesAddresses) {
    NetworkFabric fabric([](const std::string&) { return true; });
    auto tiny = networkOf("10.9.0.0/30", "10.9.0.1");
    EXPECT_EQ(fabric.allocateAddress(tiny, "a", std::nullopt).description(), "10.9.0.2");
    EXPECT_EQ(failureOf([&] { fabric.allocateAddress(tiny, "b", std::nullopt); }),
              "503 no available IPv4 addresses on network mynet: remove containers you don't use, or give the network a bigger subnet");
    fabric.releaseAddresses("a");
    EXPECT_EQ(fabric.allocateAddress(tiny, "b", std::nullopt).description(), "10.9.0.2");

    auto ranged = networkOf("10.0.0.0/24", "10.0.0.1", "10.0.0.128/25");
    ranged.id = std::string(64, 'f');
    EXPECT_EQ(fabric.allocateAddress(ranged, "a", std::nullopt).description(), "10.0.0.129");

    auto small = networkOf("10.5.0.0/29", "10.5.0.1");
    small.id = std::string(64, '1');
    for (const char* expected : {"10.5.0.2", "10.5.0.3", "10.5.0.4", "10.5.0.5", "10.5.0.6"})
        EXPECT_EQ(fabric.allocateAddress(small, "a", std::nullopt).description(), expected);
    fabric.releaseAddress(small.id, *IPv4::parse("10.5.0.3"), "a");
    EXPECT_EQ(fabric.allocateAddress(small, "b", std::nullopt).description(), "10.5.0.3");  // wrapped around

    // Requested addresses: inside, not reserved, and not someone else's.
    EXPECT_EQ(fabric.allocateAddress(ranged, "c", IPv4::parse("10.0.0.7")).description(), "10.0.0.7");
    EXPECT_EQ(fabric.allocateAddress(ranged, "c", IPv4::parse("10.0.0.7")).description(), "10.0.0.7");
    EXPECT_EQ(failureOf([&] { fabric.allocateAddress(ranged, "d", IPv4::parse("10.0.0.7")); }),
              "409 Address already in use: 10.0.0.7 on network mynet");
    for (const char* reserved : {"10.0.0.1", "10.0.0.255", "10.0.0.0", "10.1.0.9"})
        EXPECT_EQ(failureOf([&] { fabric.allocateAddress(ranged, "d", IPv4::parse(reserved)); }),
                  std::string("400 invalid endpoint settings: no configured subnet or ip-range contain the IP address ") + reserved);
    EXPECT_TRUE(fabric.hasLeases(ranged.id));
    fabric.vmStopped();
    EXPECT_FALSE(fabric.hasLeases(ranged.id));

    DockerNetwork bare;
    bare.name = "none";
    EXPECT_EQ(failureOf([&] { fabric.allocateAddress(bare, "a", std::nullopt); }), "400 network none has no addresses");
    NetworkFabric forgetful([](const std::string&) { return false; });
    EXPECT_EQ(failureOf([&] { forgetful.allocateAddress(tiny, "a", std::nullopt); }), "404 network mynet not found");
}

TEST(NetworkFabric, UplinkRunsAndGateway) {
    auto uplink = NetworkFabric::parseUplink("inet 192.168.70.2/24 brd x\ndefault via 192.168.70.1 dev eth0\n");
    ASSERT_TRUE(uplink);
    EXPECT_EQ(uplink->subnet.description(), "192.168.70.0/24");
    EXPECT_EQ(uplink->gateway.description(), "192.168.70.1");
    EXPECT_FALSE(NetworkFabric::parseUplink("inet 192.168.70.2/24\n"));
    EXPECT_FALSE(NetworkFabric::parseUplink("inet 192.168.70.2/24\ndefault dev eth0\n"));

    NetworkFabric fabric({});
    int reads = 0;
    auto read = [&] {
        ++reads;
        return std::optional<std::string>("inet 10.1.1.5/24\ndefault via 10.1.1.1\n");
    };
    EXPECT_EQ(fabric.uplink(std::nullopt, read).gateway.description(), "192.168.64.1");  // the VM doesn't run
    EXPECT_EQ(fabric.uplink(1, read).gateway.description(), "10.1.1.1");
    EXPECT_EQ(fabric.uplink(1, read).gateway.description(), "10.1.1.1");
    EXPECT_EQ(reads, 1);  // once per boot
    EXPECT_EQ(fabric.uplink(2, read).subnet.description(), "10.1.1.0/24");
    EXPECT_EQ(reads, 2);

    EXPECT_EQ(fabric.nextRunName(std::string(64, 'a')), "caaaaaaaaaaaa-1");
    for (int run = 2; run < 31; ++run) fabric.nextRunName("x");
    EXPECT_EQ(fabric.nextRunName(std::string(64, 'b')), "cbbbbbbbbbbbb-1f");

    auto endpoint = [](const char* name, int priority, bool internal) {
        ContainerEndpoint e;
        e.networkName = name;
        e.gatewayPriority = priority;
        e.isInternal = internal;
        return e;
    };
    EXPECT_EQ(NetworkFabric::gatewayEndpoint({endpoint("zeta", 0, false), endpoint("alpha", 0, false)})->networkName, "alpha");
    EXPECT_EQ(NetworkFabric::gatewayEndpoint({endpoint("zeta", 5, false), endpoint("alpha", 0, false)})->networkName, "zeta");
    EXPECT_EQ(NetworkFabric::gatewayEndpoint({endpoint("alpha", 9, true), endpoint("zeta", 0, false)})->networkName, "zeta");
    EXPECT_FALSE(NetworkFabric::gatewayEndpoint({endpoint("alpha", 0, true)}));
}

TEST(NetworkFabric, DNSTableWritesCoalesce) {
    NetworkFabric fabric({});
    std::atomic<int> writes{0}, running{0}, overlapped{0};
    std::atomic<int> version{0};
    std::vector<int> seen;
    std::mutex seenLock;
    auto write = [&] {
        if (++running > 1) ++overlapped;
        int built = version.load();  // the table is built from the state at this moment
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard guard(seenLock);
            seen.push_back(built);
        }
        ++writes;
        --running;
    };
    std::vector<std::thread> requests;
    std::atomic<int> stale{0};
    std::latch together(8);
    for (int index = 0; index < 8; ++index)
        requests.emplace_back([&] {
            together.arrive_and_wait();
            int mine = ++version;  // a change, then its request
            fabric.writeDNSTable(write);
            // Returned only after a table that holds the change was written.
            std::lock_guard guard(seenLock);
            if (seen.empty() || *std::max_element(seen.begin(), seen.end()) < mine) ++stale;
        });
    for (auto& request : requests) request.join();
    EXPECT_EQ(overlapped, 0);  // one write at a time
    EXPECT_EQ(stale, 0);
    EXPECT_LT(writes, 8);  // requests share writes
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));  // tables never go backwards
}

}  // namespace
}  // namespace brisel::containers
