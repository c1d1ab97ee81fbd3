#include "hypervisor/usb/CameraTestPattern.h"
#include "hypervisor/usb/USBCamera.h"
#include "hypervisor/usb/XHCIController.h"

#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <mutex>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A feed the test drives: it records its starts and stops and hands pictures over when told.
class FakeFeed final : public CameraFeed {
public:
    void start(const CameraRequest& request, std::function<void(std::vector<uint8_t>)> onPicture) override {
        requests.push_back(request);
        m_onPicture = std::move(onPicture);
        running = true;
    }
    void stop() override {
        ++stops;
        running = false;
    }
    void deliver(std::vector<uint8_t> picture) { m_onPicture(std::move(picture)); }
    std::vector<CameraRequest> requests;
    int stops = 0;
    bool running = false;

private:
    std::function<void(std::vector<uint8_t>)> m_onPicture;
};

Bytes negotiationData(uint8_t format, uint8_t frame, uint32_t interval) {
    Bytes data(26, 0);
    data[0] = 1;
    data[2] = format;
    data[3] = frame;
    for (int i = 0; i < 4; ++i) data[size_t(4 + i)] = uint8_t(interval >> (8 * i));
    return data;
}

struct CameraFixture {
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped{clock};
    std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>();
    std::shared_ptr<USBCamera> camera = std::make_shared<USBCamera>(feed);

    void commit(uint8_t format = 1, uint8_t frame = 1, uint32_t interval = 333333) {
        Bytes data = negotiationData(format, frame, interval);
        ASSERT_EQ(camera->control(0x21, 0x01, 0x0200, 0x0001, uint16_t(data.size()), data), Bytes{});
    }
    // Reads payloads until one ends a picture; returns their data sizes.
    std::vector<size_t> readPicture(int transfer = 1 << 20) {
        std::vector<size_t> sizes;
        while (auto payload = camera->receive(1, transfer)) {
            sizes.push_back(payload->size() - 2);
            if ((*payload)[1] & 0x02) break;
        }
        return sizes;
    }
};

TEST(CameraTestPattern, DrawsBarsAndAWhiteSquare) {
    // Picture 0 at 640×480 NV12: luma rows of 80 pixels per bar, brightest first.
    Bytes picture = CameraTestPattern::draw(CameraPixelFormat::nv12, 640, 480, 0);
    ASSERT_EQ(picture.size(), 640u * 480 * 3 / 2);
    const uint8_t lumas[8] = {180, 162, 131, 112, 84, 65, 35, 16};
    for (int bar = 0; bar < 8; ++bar)
        for (int x = bar * 80; x < bar * 80 + 80; ++x) ASSERT_EQ(picture[size_t(x)], lumas[bar]) << x;
    // Chroma of the first pair: bar 0's U and V.
    EXPECT_EQ(picture[640 * 480], 128);
    EXPECT_EQ(picture[640 * 480 + 1], 128);
    EXPECT_EQ(picture[640 * 480 + 100], 44);  // bar 1's U
    EXPECT_EQ(picture[640 * 480 + 101], 142);

    // 1280×720: a 180-pixel square whose top row is 270, starting at column 0, moving 8 pixels a
    // picture over 1100 columns; the bars move 4.
    Bytes large = CameraTestPattern::draw(CameraPixelFormat::nv12, 1280, 720, 0);
    auto luma = [&](const Bytes& p, int x, int y) { return p[size_t(y) * 1280 + size_t(x)]; };
    EXPECT_EQ(luma(large, 0, 269), 180);
    EXPECT_EQ(luma(large, 0, 270), 235);
    EXPECT_EQ(luma(large, 179, 449), 235);
    EXPECT_EQ(luma(large, 180, 270), 162);  // bar 1 begins at column 160
    EXPECT_EQ(luma(large, 0, 450), 180);
    Bytes later = CameraTestPattern::draw(CameraPixelFormat::nv12, 1280, 720, 140);  // 8·140 mod 1100 = 20
    EXPECT_EQ(luma(later, 19, 300), luma(later, 19, 0));
    EXPECT_EQ(luma(later, 20, 300), 235);
    // Shift 4·140 = 560: column 0 shows bar (560·8/1280) = 3.
    EXPECT_EQ(luma(later, 0, 0), 112);
}

TEST(CameraTestPattern, YUY2PairsShareTheEvenPixelsChroma) {
    Bytes picture = CameraTestPattern::draw(CameraPixelFormat::yuy2, 640, 360, 0);
    ASSERT_EQ(picture.size(), 640u * 360 * 2);
    // Pixels 78 and 79 are bar 0, 80 and 81 bar 1.
    EXPECT_EQ(Bytes(picture.begin() + 156, picture.begin() + 164), (Bytes{180, 128, 180, 128, 162, 44, 162, 142}));
}

TEST(CameraTestPattern, OddSizesLeaveTheLastColumnAndRowZero) {
    Bytes picture = CameraTestPattern::draw(CameraPixelFormat::yuy2, 5, 3, 0);
    ASSERT_EQ(picture.size(), 30u);
    EXPECT_EQ(picture[8], 0);  // column 4 of row 0: no pair
    for (size_t i = 20; i < 30; ++i) EXPECT_EQ(picture[i], 0) << i;  // row 2
    EXPECT_NE(picture[0], 0);
}

TEST(CameraTestPattern, PicturesComeAtTheRequestedRateInVirtualTime) {
    const struct {
        int framesPerSecond;
        dispatch::Duration period;
    } cases[] = {{30, 33'333'333ns}, {15, 66'666'666ns}, {0, 1s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framesPerSecond);
        auto clock = std::make_shared<dispatch::VirtualClock>();
        dispatch::ScopedClock scoped(clock);
        auto pattern = std::make_shared<CameraTestPattern>();
        std::mutex lock;
        std::vector<dispatch::Time> times;
        CameraRequest request{CameraPixelFormat::nv12, 640, 360, c.framesPerSecond};
        pattern->start(request, [&](std::vector<uint8_t> picture) {
            std::lock_guard guard(lock);
            EXPECT_EQ(picture.size(), request.pictureBytes());
            times.push_back(dispatch::now());
        });
        dispatch::settle();
        clock->advance(c.period * 3);
        dispatch::settle();
        pattern->stop();
        dispatch::settle();
        clock->advance(c.period * 3);
        dispatch::settle();
        std::lock_guard guard(lock);
        ASSERT_EQ(times.size(), 4u);
        for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], c.period);
        EXPECT_EQ(pattern->frameNumber(), 4);
    }
}

TEST(CameraTestPattern, StartingAgainReplacesTheTimerAndKeepsCounting) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto pattern = std::make_shared<CameraTestPattern>();
    std::atomic<int> small{0}, large{0};
    pattern->start({CameraPixelFormat::nv12, 640, 360, 30}, [&](std::vector<uint8_t>) { ++small; });
    dispatch::settle();
    clock->advance(0ns);
    dispatch::settle();
    pattern->start({CameraPixelFormat::yuy2, 640, 480, 15}, [&](std::vector<uint8_t>) { ++large; });
    dispatch::settle();
    clock->advance(1s);
    dispatch::settle();
    EXPECT_EQ(small, 1);
    EXPECT_EQ(large, 16);  // at once, then every 1/15 s
    EXPECT_EQ(pattern->frameNumber(), 17);
    pattern->stop();
    dispatch::settle();
}

TEST(CameraRequests, TextsAndSizes) {
    EXPECT_EQ((CameraRequest{CameraPixelFormat::nv12, 1280, 720, 30}).text(), "nv12 1280\u00D7720 at 30/s");
    EXPECT_EQ((CameraRequest{CameraPixelFormat::yuy2, 640, 480, 15}).pictureBytes(), 614400u);
    EXPECT_EQ(cameraPixelFormat("yuy2"), CameraPixelFormat::yuy2);
    EXPECT_FALSE(cameraPixelFormat("NV12"));
    EXPECT_EQ(USBCamera::requestFor({2, 2, 666666}), (CameraRequest{CameraPixelFormat::yuy2, 1920, 1080, 15}));
}

TEST(USBCamera, NegotiationsAreReadWithinTheTables) {
    const struct {
        const char* name;
        Bytes data;
        USBCamera::Negotiation expected;
    } cases[] = {
        {"7 bytes", Bytes(7, 2), {1, 1, 333333}},
        {"format 3", negotiationData(3, 2, 333333), {1, 2, 333333}},
        {"frame 5", negotiationData(2, 5, 333333), {2, 1, 333333}},
        {"interval 0", negotiationData(2, 4, 0), {2, 4, 333333}},
        {"interval 500000", negotiationData(1, 3, 500000), {1, 3, 666666}},
        {"interval 499999", negotiationData(1, 3, 499999), {1, 3, 333333}},
        {"interval huge", negotiationData(1, 3, 0xFFFFFFFF), {1, 3, 666666}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(USBCamera::parseNegotiation(c.data), c.expected);
    }
}

TEST(USBCamera, DescriptorsAndProbing) {
    CameraFixture fixture;
    USBCamera& camera = *fixture.camera;
    const Bytes& configuration = USBCamera::configurationDescriptor();
    ASSERT_EQ(configuration.size(), 459u);
    EXPECT_EQ(configuration[2] | configuration[3] << 8, 459);
    EXPECT_EQ(camera.control(0x80, 0x06, 0x0200, 0, 9, {})->size(), 459u);
    EXPECT_EQ((*camera.control(0x80, 0x06, 0x0100, 0, 18, {}))[10], 0x08);
    EXPECT_FALSE(camera.control(0x80, 0x06, 0x0304, 0, 255, {}));
    // GET_CUR of the commit control before any commit answers the probe.
    Bytes probe = negotiationData(2, 3, 666666);
    camera.control(0x21, 0x01, 0x0100, 0x0001, 26, probe);
    auto current = camera.control(0xA1, 0x81, 0x0200, 0x0001, 34, {});
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, USBCamera::streamingControl({2, 3, 666666}));
    EXPECT_EQ(current->size(), 34u);
    EXPECT_EQ(camera.control(0xA1, 0x85, 0x0100, 0x0001, 2, {}), (Bytes{0x22, 0x00}));
    const Bytes maximum = USBCamera::streamingControl({2, 4, 666666});
    EXPECT_EQ(camera.control(0xA1, 0x83, 0x0100, 0x0001, 26, {}), Bytes(maximum.begin(), maximum.begin() + 26));
    EXPECT_FALSE(camera.control(0xA1, 0x81, 0x0100, 0x0201, 34, {}));  // a unit, not the interface
    EXPECT_FALSE(camera.control(0x01, 0x0B, 1, 1, 0, {}));  // no alternate settings
    EXPECT_EQ(camera.control(0x01, 0x0B, 0, 1, 0, {}), Bytes{});
    EXPECT_TRUE(fixture.feed->requests.empty());
}

TEST(USBCamera, ACommitStartsTheFeedAndPicturesGoOutInPayloads) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    fixture.commit(2, 2, 333333);
    ASSERT_EQ(fixture.feed->requests.size(), 1u);
    EXPECT_EQ(fixture.feed->requests[0], (CameraRequest{CameraPixelFormat::yuy2, 1920, 1080, 30}));
    int offered = 0;
    fixture.camera->setOnData([&] { ++offered; });
    fixture.feed->deliver(Bytes(4147200, 0x11));
    EXPECT_EQ(offered, 1);
    std::vector<size_t> sizes = fixture.readPicture();
    ASSERT_EQ(sizes.size(), 16u);
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(sizes[i], 262142u);
    EXPECT_EQ(sizes[15], 215070u);
    EXPECT_FALSE(fixture.camera->receive(1, 512));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[camera] started: yuy2 1920\u00D71080 at 30/s"),
              std::string::npos);
}

TEST(USBCamera, FrameIDsAlternateAndReadsNeverCrossPayloads) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    fixture.commit(1, 4, 333333);  // 640×360 NV12: 345600 bytes
    fixture.feed->deliver(Bytes(345600, 1));
    auto first = fixture.camera->receive(1, 512);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 512u);
    const uint8_t fid = (*first)[1] & 1;
    size_t rest = 0;
    while (auto more = fixture.camera->receive(1, 1 << 20)) {
        rest += more->size();
        if (rest >= 262144 - 512) break;
    }
    EXPECT_EQ(rest, 262144u - 512);  // the end of the first payload, not into the next
    auto second = fixture.camera->receive(1, 1 << 20);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[1], 0x80 | 0x02 | fid);
    fixture.feed->deliver(Bytes(345600, 2));
    auto next = fixture.camera->receive(1, 16);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[1] & 1, fid ^ 1);
    testing::internal::GetCapturedStderr();
}

TEST(USBCamera, PayloadSizesAvoidEndingOnAPacketBoundary) {
    const struct {
        size_t left, data;
        bool last;
    } cases[] = {
        {4147200, 262142, false}, {215070, 215070, true}, {262142, 262141, false}, {262143, 262142, false},
        {510, 509, false},        {1, 1, true},           {1022, 1021, false},   {512, 512, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        EXPECT_EQ(USBCamera::payloadSize(c.left), std::pair(c.data, c.last));
    }
}

TEST(USBCamera, PicturesOfTheWrongSizeAreDropped) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    fixture.commit(1, 3, 333333);  // 640×480 NV12: 460800 bytes
    fixture.feed->deliver(Bytes(460799, 3));
    EXPECT_FALSE(fixture.camera->receive(1, 512));
    fixture.feed->deliver(Bytes(460800, 3));
    EXPECT_EQ(fixture.readPicture(), (std::vector<size_t>{262142, 198658}));
    testing::internal::GetCapturedStderr();
}

TEST(USBCamera, IdenticalCommitsLeaveTheStreamAlone) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    fixture.commit();
    fixture.feed->deliver(Bytes(1382400, 4));
    auto first = fixture.camera->receive(1, 100);
    ASSERT_TRUE(first);
    fixture.commit();
    EXPECT_EQ(fixture.feed->stops, 0);
    EXPECT_EQ(fixture.feed->requests.size(), 1u);
    auto more = fixture.camera->receive(1, 100);
    ASSERT_TRUE(more);
    EXPECT_EQ((*more)[0], 4);  // the same payload goes on
    fixture.commit(1, 4, 333333);
    EXPECT_EQ(fixture.feed->stops, 1);
    EXPECT_EQ(fixture.feed->requests.size(), 2u);
    testing::internal::GetCapturedStderr();
}

TEST(USBCamera, AGuestThatStopsReadingStopsTheFeedUntilItReadsAgain) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    fixture.commit();
    fixture.clock->advance(3s);
    fixture.feed->deliver(Bytes(1382400, 5));
    EXPECT_FALSE(fixture.feed->running);
    EXPECT_FALSE(fixture.camera->feedRunning());
    EXPECT_FALSE(fixture.camera->receive(1, 512));  // nothing yet, but the feed runs again
    EXPECT_TRUE(fixture.feed->running);
    EXPECT_EQ(fixture.feed->requests.size(), 2u);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("[camera] Windows stopped reading\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("[camera] stopped\n"), std::string::npos) << trace;
}

TEST(USBCamera, SwitchingFeedsWhileStreaming) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    auto other = std::make_shared<FakeFeed>();
    {
        std::lock_guard guard(fixture.camera->lock);
        fixture.camera->setFeed(other);  // not streaming: nothing starts
    }
    EXPECT_TRUE(other->requests.empty());
    fixture.commit();
    EXPECT_EQ(other->requests.size(), 1u);
    auto third = std::make_shared<FakeFeed>();
    {
        std::lock_guard guard(fixture.camera->lock);
        fixture.camera->setFeed(third);
        fixture.camera->setFeed(third);  // the same feed: nothing
    }
    EXPECT_EQ(other->stops, 1);
    EXPECT_FALSE(other->running);
    ASSERT_EQ(third->requests.size(), 1u);
    EXPECT_EQ(third->requests[0], other->requests[0]);
    // Pictures of the old feed that come late are ignored.
    other->deliver(Bytes(1382400, 6));
    EXPECT_FALSE(fixture.camera->receive(1, 512));
    third->deliver(Bytes(1382400, 7));
    EXPECT_TRUE(fixture.camera->receive(1, 512));
    EXPECT_TRUE(fixture.feed->requests.empty());
    testing::internal::GetCapturedStderr();
}

TEST(USBCamera, SwitchingFeedsWhileHeld) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    fixture.commit();
    auto other = std::make_shared<FakeFeed>();
    {
        std::lock_guard guard(fixture.camera->lock);
        fixture.camera->setHeld(true);
        fixture.camera->setHeld(true);
        fixture.camera->setFeed(other);
    }
    EXPECT_EQ(fixture.feed->stops, 1);
    EXPECT_TRUE(other->requests.empty());
    EXPECT_FALSE(fixture.camera->receive(1, 512));  // held: no reads restart the feed
    EXPECT_TRUE(other->requests.empty());
    fixture.clock->advance(10s);
    {
        std::lock_guard guard(fixture.camera->lock);
        fixture.camera->setHeld(false);
    }
    ASSERT_EQ(other->requests.size(), 1u);
    // The release counts as a read: a picture now is taken, not dropped as stale.
    other->deliver(Bytes(1382400, 8));
    EXPECT_TRUE(fixture.camera->receive(1, 512));
    testing::internal::GetCapturedStderr();
}

TEST(USBCamera, ResetsAndReleasesWithoutACommitStartNothing) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    {
        std::lock_guard guard(fixture.camera->lock);
        fixture.camera->setHeld(true);
        fixture.camera->setHeld(false);
    }
    EXPECT_TRUE(fixture.feed->requests.empty());
    fixture.commit(2, 1, 666666);
    fixture.camera->reset(0);
    EXPECT_FALSE(fixture.feed->running);
    EXPECT_FALSE(fixture.camera->committed);
    EXPECT_EQ(fixture.camera->probe, USBCamera::defaultNegotiation);
    EXPECT_FALSE(fixture.camera->receive(1, 512));
    EXPECT_EQ(fixture.feed->requests.size(), 1u);
    // What the machine does when the camera goes: stop, forget, reset.
    fixture.commit();
    fixture.feed->deliver(Bytes(1382400, 9));
    {
        std::lock_guard guard(fixture.camera->lock);
        fixture.camera->stopFeed();
        fixture.camera->committed.reset();
        fixture.camera->resetStream();
    }
    EXPECT_FALSE(fixture.camera->receive(1, 512));
    testing::internal::GetCapturedStderr();
}

TEST(USBCamera, UnpluggingAStreamingCameraStopsItsFeed) {
    CameraFixture fixture;
    testing::internal::CaptureStderr();
    XHCIController controller({}, {}, 1);
    ASSERT_TRUE(controller.attachDevice(fixture.camera));
    fixture.commit();
    EXPECT_TRUE(fixture.feed->running);
    controller.detachDevice(fixture.camera);
    EXPECT_FALSE(fixture.feed->running);
    EXPECT_FALSE(fixture.camera->committed);
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace korvane
