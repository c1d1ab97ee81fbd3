#include "shared/screen/GuestScreenSource.h"

#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using Picture = GuestScreenFeed::Picture;

graphics::Image solid(int64_t width, int64_t height, uint8_t blue) {
    std::vector<uint8_t> pixels(size_t(width * height * 4), 0);
    for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = blue;
    return graphics::Image::copying(pixels.data(), width, height, width * 4, graphics::PixelLayout::bgrx);
}

class FakeFeed : public GuestScreenFeed {
public:
    std::optional<Picture> takeNewestPicture() override {
        ++polls;
        std::lock_guard guard(mutex);
        if (!waiting) return std::nullopt;
        return std::exchange(waiting, std::nullopt);
    }
    void setScreenHandler(ScreenHandler handler) override {
        std::lock_guard guard(mutex);
        this->handler = std::move(handler);
    }
    void offer(uint8_t blue) {
        std::lock_guard guard(mutex);
        waiting = Picture{solid(4, 2, blue), 4, 2};
    }
    void draw(uint8_t blue) {
        ScreenHandler copy;
        {
            std::lock_guard guard(mutex);
            copy = handler;
        }
        if (copy) copy(Picture{solid(4, 2, blue), 4, 2}, true);
    }
    bool hasHandler() {
        std::lock_guard guard(mutex);
        return bool(handler);
    }
    std::atomic<int> polls{0};

private:
    std::mutex mutex;
    std::optional<Picture> waiting;
    ScreenHandler handler;
};

class Listener : public GuestScreenListener {
public:
    explicit Listener(bool wants = true) : wants(wants) {}
    bool wantsFrames() const override { return wants; }
    void receive(const GuestScreenFrame& frame) override {
        std::lock_guard guard(mutex);
        numbers.push_back(frame.number);
        drawn.push_back(frame.isDrawn);
    }
    std::vector<uint64_t> received() {
        std::lock_guard guard(mutex);
        return numbers;
    }
    bool wants;
    std::vector<bool> drawn;

private:
    std::mutex mutex;
    std::vector<uint64_t> numbers;
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

TEST(GuestScreenSource, PollsOnlyWhileWantedAndNotPaused) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto feed = std::make_shared<FakeFeed>();
    GuestScreenSource source(feed);
    source.setScreen(GuestScreenTarget{1, 50});
    auto listener = std::make_shared<Listener>();
    source.addListener(listener);
    EXPECT_TRUE(listener->received().empty());  // no frame yet
    source.attach();
    EXPECT_TRUE(source.isPolling());
    EXPECT_TRUE(feed->hasHandler());

    feed->offer(1);
    clock->advance(20ms);  // one tick at 50 per second
    ASSERT_TRUE(eventually([&] { return listener->received().size() == 1; }));
    feed->draw(2);  // the 3D driver's frame arrives through the handler
    EXPECT_EQ(listener->received(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(listener->drawn, (std::vector<bool>{false, true}));

    source.setPaused(true);
    EXPECT_FALSE(source.isPolling());
    const int polls = feed->polls;
    feed->offer(3);
    clock->advance(100ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(feed->polls, polls);  // no link while paused
    source.setPaused(false);
    clock->advance(20ms);
    ASSERT_TRUE(eventually([&] { return listener->received().size() == 3; }));
    EXPECT_EQ(listener->received().back(), 3u);

    // No listener wants frames: the link stops; with no listener at all, drawn frames stop too.
    listener->wants = false;
    source.attach();
    EXPECT_FALSE(source.isPolling());
    EXPECT_TRUE(feed->hasHandler());
    source.removeListener(listener.get());
    source.attach();
    EXPECT_FALSE(feed->hasHandler());
}

TEST(GuestScreenSource, WeakListenersNewestFrameOnAddAndRedelivery) {
    auto feed = std::make_shared<FakeFeed>();
    GuestScreenSource source(feed);
    auto quiet = std::make_shared<Listener>(false);
    source.addListener(quiet);
    feed->offer(7);
    source.attach();  // not polling: one frame pulled at once
    EXPECT_EQ(quiet->received(), (std::vector<uint64_t>{1}));

    auto late = std::make_shared<Listener>();
    source.addListener(late);
    EXPECT_EQ(late->received(), (std::vector<uint64_t>{1}));  // the newest frame at once
    source.addListener(late);
    EXPECT_EQ(late->received().size(), 1u);  // listed already: nothing again
    source.redeliver(late);
    EXPECT_EQ(late->received(), (std::vector<uint64_t>{1, 1}));

    // A released listener is dropped; frames still reach the others, with growing numbers.
    std::weak_ptr<Listener> gone = quiet;
    quiet.reset();
    EXPECT_TRUE(gone.expired());
    feed->draw(9);
    feed->draw(10);
    EXPECT_EQ(late->received(), (std::vector<uint64_t>{1, 1, 2, 3}));
    EXPECT_EQ(source.newest()->number, 3u);

    source.stop();
    EXPECT_FALSE(source.newest());
    EXPECT_FALSE(feed->hasHandler());
    feed->draw(11);
    EXPECT_EQ(late->received().size(), 4u);
}

TEST(GuestScreenFrame, PixelsAtEveryBound) {
    auto surface = graphics::SharedSurface::make(8, 4);
    for (int64_t y = 0; y < 4; ++y)
        for (int64_t x = 0; x < 8; ++x) {
            uint32_t word = uint32_t(y << 8 | x);
            std::memcpy(surface->bytes() + y * surface->bytesPerRow() + 4 * x, &word, 4);
        }
    GuestScreenFrame frame{surface, 6, 3, 1, false, {}};  // the display shows part of the surface
    const std::vector<int64_t> ends{0, 5};
    EXPECT_EQ(frame.pixels(0, ends), (std::vector<uint32_t>{0x000, 0x005}));
    EXPECT_EQ(frame.pixels(2, ends), (std::vector<uint32_t>{0x200, 0x205}));
    const struct {
        int64_t row;
        std::vector<int64_t> xs;
    } outside[] = {{-1, {0}}, {3, {0}}, {0, {-1}}, {0, {6}}, {1, {0, 6}}};
    for (const auto& c : outside) EXPECT_EQ(frame.pixels(c.row, c.xs), std::nullopt);
    EXPECT_EQ(frame.pixels(0, {}), std::vector<uint32_t>{});

    GuestScreenFrame wide{surface, 9, 3, 1, false, {}};  // wider than its surface
    EXPECT_EQ(wide.pixels(0, ends), std::nullopt);
    GuestScreenFrame tall{surface, 8, 5, 1, false, {}};
    EXPECT_EQ(tall.pixels(4, ends), std::nullopt);

    const uint8_t rgba[] = {255, 0, 0, 128, 0, 0, 255, 255};
    GuestScreenFrame image{graphics::Image::copying(rgba, 2, 1, 8, graphics::PixelLayout::rgba), 2, 1, 1, false, {}};
    EXPECT_EQ(image.pixels(0, std::vector<int64_t>{0, 1}), (std::vector<uint32_t>{0x80800000, 0xFF0000FF}));
    GuestScreenFrame shortImage{solid(2, 1, 9), 3, 2, 1, false, {}};
    EXPECT_EQ(shortImage.pixels(0, std::vector<int64_t>{2}), std::nullopt);
    EXPECT_EQ(shortImage.pixels(1, std::vector<int64_t>{0}), std::nullopt);
    EXPECT_EQ(shortImage.pixels(0, std::vector<int64_t>{1}), std::vector<uint32_t>{0xFF000009});
}

}  // namespace
}  // namespace brisel
