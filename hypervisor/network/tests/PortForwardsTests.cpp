#include <gtest/gtest.h>

#include <poll.h>

#include "hypervisor/network/NetworkTrace.h"
#include "hypervisor/network/PortForwards.h"
#include "hypervisor/network/tests/NetworkHarness.h"

namespace korvane {
namespace {

using namespace test;

uint16_t freePort() {
    uint16_t port = 0;
    ::close(hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port));
    return port;
}

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PortForwards, ReportsTakenPortsOnceAndRetargetsListeners) {
    std::vector<std::string> traces;
    setNetworkTraceSink([&](const std::string& category, const std::string& message) {
        traces.push_back(category + ": " + message);
    });
    uint16_t high = 0, low = 1023;
    int highTaken = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), high);
    int lowTaken = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), low);
    std::mutex lock;
    std::vector<uint16_t> accepted;
    auto handler = [&](int fd, uint16_t guestPort) {
        std::lock_guard guard(lock);
        accepted.push_back(guestPort);
        ::close(fd);
    };
    uint16_t open = freePort();
    PortForwards forwards;
    std::vector<PortForward> wanted = {{open, 80}, {high, 80}};
    if (lowTaken >= 0) wanted.push_back({1023, 22});
    auto failed = forwards.apply(wanted, handler);
    std::vector<PortForward> expected = {{high, 80}};
    if (lowTaken >= 0) expected.push_back({1023, 22});
    EXPECT_EQ(failed, expected);
    EXPECT_EQ(forwards.apply(wanted, handler), expected);  // reported again, traced once
    std::vector<std::string> lines = {"net: port " + std::to_string(high) +
                                      " of the Mac's is taken: not forwarded to the guest's 80"};
    if (lowTaken >= 0)
        lines.push_back("net: port 1023 of the Mac's is below 1024, which only root can listen on: not forwarded to the "
                        "guest's 22");
    EXPECT_EQ(traces, lines);

    // Changing only the guest port keeps the listener; the next connection goes to the new port.
    const PortListener* listener = forwards.listeners()[0].get();
    forwards.apply({{open, 81}}, handler);
    ASSERT_EQ(forwards.listeners().size(), 1u);
    EXPECT_EQ(forwards.listeners()[0].get(), listener);
    int client = connectTo(open);
    ASSERT_GE(client, 0);
    for (int i = 0; i < 200; ++i) {
        std::lock_guard guard(lock);
        if (!accepted.empty()) break;
        usleep(5000);
    }
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(accepted, std::vector<uint16_t>{81});
    }
    ::close(client);
    // Once a taken port has opened, a later failure is traced again.
    ::close(highTaken);
    traces.clear();
    forwards.apply({{high, 80}}, handler);
    EXPECT_TRUE(traces.empty());
    forwards.apply({}, handler);
    EXPECT_LT(connectTo(open), 0);
    setNetworkTraceSink(nullptr);
    if (lowTaken >= 0) ::close(lowTaken);
}

}  // namespace
}  // namespace korvane
