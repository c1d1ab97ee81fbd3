#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <filesystem>
#include <thread>

#include "foundation/Base64.h"
#include "machine/devices/CameraLink.h"
#include "machine/devices/CameraSource.h"
#include "machine/devices/GuestCamera.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = GuestCamera::Phase::Kind;

sockaddr_un address(const fs::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// Reads one camera frame; the picture's length, or -1.
long readFrame(int descriptor) {
    uint8_t header[8];
    size_t got = 0;
    while (got < 8) {
        ssize_t n = ::recv(descriptor, header + got, 8 - got, 0);
        if (n <= 0) return -1;
        got += size_t(n);
    }
    if (std::memcmp(header, "BRSF", 4) != 0) return -1;
    uint32_t length = header[4] | header[5] << 8 | header[6] << 16 | uint32_t(header[7]) << 24;
    std::vector<uint8_t> body(length);
    got = 0;
    while (got < length) {
        ssize_t n = ::recv(descriptor, body.data() + got, length - got, 0);
        if (n <= 0) return -1;
        got += size_t(n);
    }
    return long(length);
}

bool readable(int descriptor) {
    char byte;
    return ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

class CameraLinkTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    fs::path folder = fs::path("/tmp") / ("bcam-" + std::to_string(getpid()));
    std::shared_ptr<virtualization::SocketDevice> device;
    void SetUp() override {
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        device = virtualization::SocketDevice::make(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    void say(int descriptor, const std::string& line) {
        std::string text = line + "\n";
        ::send(descriptor, text.data(), text.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 50; ++i) {
            usleep(2000);
            dispatch::settle();
        }
    }
};

// The guest's side: reads every frame as it comes, so that the host's writes never wait for the test.
class FrameCounter {
public:
    explicit FrameCounter(int descriptor) : m_thread([this, descriptor] {
        for (;;) {
            long length = readFrame(descriptor);
            if (length < 0) return;
            lastLength = length;
            ++frames;
        }
    }) {}
    ~FrameCounter() { m_thread.join(); }
    std::atomic<int> frames{0};
    std::atomic<long> lastLength{0};

private:
    std::thread m_thread;
};

TEST_F(CameraLinkTest, AMacGuestConnectsAndGetsPicturesWhileItUsesTheCamera) {
    auto camera = GuestCamera::make(device, std::nullopt, GuestCamera::GuestSystem::macOS);
    int changes = 0;
    camera->onChange = [&] { ++changes; };
    camera->listen();
    EXPECT_EQ(camera->phase().kind, Kind::connecting);

    int guest = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto host = address(virtualization::SocketDevice::hostPortPath(folder, CameraLink::hostPort));
    ASSERT_EQ(::connect(guest, reinterpret_cast<sockaddr*>(&host), sizeof host), 0);
    auto counter = std::make_unique<FrameCounter>(guest);
    auto waitForFrames = [&](int count) {
        for (int i = 0; i < 2000 && counter->frames < count; ++i) usleep(1000);
        return counter->frames.load();
    };
    say(guest, "camera-approve");
    EXPECT_EQ(camera->phase().kind, Kind::approving);
    say(guest, "camera-ready");
    EXPECT_EQ(camera->phase().kind, Kind::ready);
    say(guest, "camera-start nv12 1280 720 30");
    EXPECT_TRUE(camera->isInUse());
    clock->advance(40ms);
    EXPECT_GE(waitForFrames(1), 1);
    EXPECT_EQ(counter->lastLength.load(), 1382400);

    // Held: no more pictures until released.
    camera->setHeld(true);
    dispatch::settle();
    int before = waitForFrames(0);
    clock->advance(1s);
    usleep(20000);
    EXPECT_EQ(counter->frames.load(), before);
    camera->setHeld(false);
    dispatch::settle();
    clock->advance(40ms);
    EXPECT_GT(waitForFrames(before + 1), before);

    say(guest, "camera-stop");
    EXPECT_FALSE(camera->isInUse());
    before = counter->frames;
    clock->advance(1s);
    usleep(20000);
    EXPECT_EQ(counter->frames.load(), before);

    say(guest, "camera-problem " + base64Encode(std::string("\"the extension isn't allowed\"")));
    EXPECT_EQ(camera->phase(), (GuestCamera::Phase{Kind::problem, "the extension isn't allowed"}));
    camera->stop();
    EXPECT_FALSE(device->hasListener(CameraLink::hostPort));
    ::shutdown(guest, SHUT_RDWR);
    counter.reset();
    ::close(guest);
}

TEST_F(CameraLinkTest, ALinuxGuestIsConnectedToWithBackOff) {
    auto camera = GuestCamera::make(device, std::nullopt, GuestCamera::GuestSystem::linux);
    camera->listen();  // nobody listens yet: tries again after 2 s, then 4 s
    dispatch::settle();
    EXPECT_EQ(camera->phase().kind, Kind::connecting);
    clock->advance(3s);
    fs::create_directories(folder / "vsock");
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto guest = address(virtualization::SocketDevice::guestPortPath(folder, CameraLink::guestPort));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&guest), sizeof guest), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    clock->advance(2900ms);
    dispatch::settle();
    EXPECT_EQ(camera->phase().kind, Kind::connecting) << "the next try is 6 s after the start";
    clock->advance(100ms);
    for (int i = 0; i < 100 && camera->phase().kind == Kind::connecting; ++i) {
        usleep(2000);
        dispatch::settle();
    }
    EXPECT_EQ(camera->phase().kind, Kind::preparing);
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // connectNow does nothing while connected.
    camera->connectNow();
    // The guest goes away: the host tries again 2 s later.
    ::close(accepted);
    for (int i = 0; i < 100 && camera->phase().kind != Kind::connecting; ++i) {
        usleep(2000);
        dispatch::settle();
    }
    EXPECT_EQ(camera->phase().kind, Kind::connecting);
    clock->advance(2s);
    for (int i = 0; i < 100 && camera->phase().kind == Kind::connecting; ++i) {
        usleep(2000);
        dispatch::settle();
    }
    EXPECT_EQ(camera->phase().kind, Kind::preparing);
    camera->stop();
    ::close(listener);
}

TEST(CameraLinkLines, GuestForms) {
    const struct {
        std::string line;
        bool reads;
    } cases[] = {
        {"camera-start nv12 1280 720 30", true},
        {"camera-start nv12 1280 720 30 extra", false},
        {"camera-start yuy2 1280 720 30", false},
        {"camera-start nv12 1281 720 30", false},
        {"camera-start nv12 99999 720 30", false},
        {"camera-start nv12 1280 720 0", false},
        {"camera-stop", true},
        {"camera-ready\r", true},
        {"camera-approve", true},
        {"camera-problem " + base64Encode(std::string("\"no\"")), true},
        {"camera-problem " + base64Encode(std::string("42")), false},
        {"camera-problem !!", false},
        {"camera", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CameraLink::parseGuestLine(c.line).has_value(), c.reads);
    }
}

TEST(CameraSource, ReportsActivityAndFollowsTheChosenCamera) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    auto source = CameraSource::make(std::string("no such camera"));
    std::vector<bool> activity;
    source->onActivity = [&](bool active) { activity.push_back(active); };
    std::atomic<int> pictures{0};
    source->start({korvane::CameraPixelFormat::nv12, 64, 48, 10}, [&](std::vector<uint8_t>) { ++pictures; });
    dispatch::settle();
    EXPECT_FALSE(source->isCapturing());
    source->onQueue(std::nullopt);  // the default camera
    dispatch::settle();
    EXPECT_TRUE(source->isCapturing());
    clock->advance(1s);
    dispatch::settle();
    EXPECT_GT(pictures.load(), 5);
    source->stop();
    dispatch::settle();
    EXPECT_FALSE(source->isCapturing());
    EXPECT_EQ(activity, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace brisel
