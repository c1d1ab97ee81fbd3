#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "machine/devices/SocketForwards.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;

int listenAt(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(descriptor, 8) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

int connectTo(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < 200; ++i) {
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return descriptor;
        usleep(10000);
    }
    ::close(descriptor);
    return -1;
}

std::string readSome(int descriptor) {
    char buffer[256];
    timeval limit{5, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t n = ::recv(descriptor, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

class SocketForwarding : public ::testing::Test {
protected:
    fs::path folder = fs::path("/tmp") / ("bsf-" + std::to_string(getpid()));
    void SetUp() override {
        fs::remove_all(folder);
        fs::create_directories(folder / "runtime");
        fs::permissions(folder / "runtime", fs::perms::owner_all);
        defaults::setFolder(folder / "defaults");
    }
    void TearDown() override {
        defaults::setFolder({});
        fs::remove_all(folder);
    }
};

// The bytes cross in both directions, each way through the device stand-in.
TEST_F(SocketForwarding, CarriesBytesBothWaysInBothDirections) {
    auto device = virtualization::SocketDevice::make(folder / "runtime");
    auto forwards = SocketForwards::make(device);

    // Toward the guest: the host listens at the path; the guest listens on its port.
    fs::create_directories(folder / "runtime" / "vsock");
    fs::permissions(folder / "runtime" / "vsock", fs::perms::owner_all);
    int guestListener = listenAt(virtualization::SocketDevice::guestPortPath(folder / "runtime", 5000));
    ASSERT_GE(guestListener, 0);
    SocketForward toGuest{5000, (folder / "in.sock").string(), true};

    // Toward the host: a host server the user allowed; the guest connects to the device's port.
    SocketForward toHost{6000, (folder / "out.sock").string(), false};
    int hostServer = listenAt(toHost.path);
    ASSERT_GE(hostServer, 0);
    SocketForward::setAllowedHostTargets({toHost.path});

    for (auto& [forward, problem] : forwards->apply({toGuest, toHost})) ADD_FAILURE() << forward.path << ": " << problem;
    EXPECT_EQ(forwards->active().size(), 2u);

    int client = connectTo(toGuest.path);
    ASSERT_GE(client, 0);
    int inGuest = ::accept(guestListener, nullptr, nullptr);
    ASSERT_GE(inGuest, 0);
    ::send(client, "to the guest", 12, MSG_NOSIGNAL);
    EXPECT_EQ(readSome(inGuest), "to the guest");
    ::send(inGuest, "back", 4, MSG_NOSIGNAL);
    EXPECT_EQ(readSome(client), "back");

    int guestClient = connectTo(virtualization::SocketDevice::hostPortPath(folder / "runtime", 6000));
    ASSERT_GE(guestClient, 0);
    int onHost = ::accept(hostServer, nullptr, nullptr);
    ASSERT_GE(onHost, 0);
    ::send(guestClient, "to the host", 11, MSG_NOSIGNAL);
    EXPECT_EQ(readSome(onHost), "to the host");
    ::send(onHost, "reply", 5, MSG_NOSIGNAL);
    EXPECT_EQ(readSome(guestClient), "reply");

    // A closed end is passed on.
    ::close(client);
    EXPECT_EQ(readSome(inGuest), "");

    // The list decides: an empty one closes all.
    EXPECT_TRUE(forwards->apply({}).empty());
    EXPECT_TRUE(forwards->active().empty());
    EXPECT_FALSE(fs::exists(toGuest.path));
    EXPECT_FALSE(device->hasListener(6000));
    for (int descriptor : {inGuest, guestClient, onHost, guestListener, hostServer}) ::close(descriptor);
}

TEST_F(SocketForwarding, RefusesWhatTheChecksRefuse) {
    auto device = virtualization::SocketDevice::make(folder / "runtime");
    auto forwards = SocketForwards::make(device);
    SocketForward notAllowed{6001, (folder / "secret.sock").string(), false};
    SocketForward reserved{51783, (folder / "x.sock").string(), false};
    std::ofstream(folder / "plain") << "not a socket";
    SocketForward overAFile{7000, (folder / "plain").string(), true};
    auto failed = forwards->apply({notAllowed, reserved, overAFile});
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_NE(failed[0].second.find("isn't one of the sockets chosen"), std::string::npos);
    EXPECT_NE(failed[1].second.find("Brisel's own"), std::string::npos);
    EXPECT_NE(failed[2].second.find("isn't a socket"), std::string::npos);
    EXPECT_TRUE(forwards->active().empty());
    EXPECT_FALSE(device->hasListener(6001));
    EXPECT_TRUE(fs::exists(folder / "plain"));
}

TEST_F(SocketForwarding, DeviceConnectsOnlyToListeningGuestPorts) {
    auto device = virtualization::SocketDevice::make(folder / "runtime");
    std::promise<std::optional<std::string>> answer;
    device->connect(4242, [&](std::shared_ptr<virtualization::SocketConnection> connection, std::optional<std::string> error) {
        EXPECT_FALSE(connection);
        answer.set_value(error);
    }, dispatch::global());
    auto error = answer.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("doesn't listen on port 4242"), std::string::npos) << *error;
}

}  // namespace
}  // namespace brisel
