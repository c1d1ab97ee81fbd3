// The 3D part through the device's queues: a driver in fake guest RAM that speaks 3D, with the real
// renderer (virglrenderer on Mesa) behind it.
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/ScanoutPresenter.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"
#include "hypervisor/gpu/bridge/tests/VirglStream.h"
#include "hypervisor/gpu/tests/GPUDriver.h"
#include "hypervisor/gpu/tests/Requests3D.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/graphics/SharedSurface.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <cstring>
#include <future>

namespace korvane::testing {
namespace {

using test::VirglStream;

constexpr uint64_t driver3D = VirtioGPU::featureVersion1 | VirtioGPU::featureVirgl | VirtioGPU::featureEDID |
                              VirtioGPU::featureResourceBlob | VirtioGPU::featureContextInit;

std::shared_ptr<GPURenderer> renderer() {
    std::lock_guard guard(GPURenderer::sharedLock());
    return GPURenderer::shared(true, false);
}

struct Guest3D {
    GuestRAM ram{4 << 20};
    VirtioGPU gpu{ram.memory(), ram.owner(), 1, renderer()};
    GPUDriver driver{gpu, ram, driver3D};

    ~Guest3D() { gpu.shutDown3D(); }

    uint32_t answer(const Request& request) { return driver.answer(request); }
    // Runs on the renderer thread and waits for it.
    template <class Job> void onRenderer(Job job) { renderer()->performAndWait(job); }
};

TEST(VirtioGPU3D, AFencedClearReadBackEqualsTheSameStreamRunOnTheRendererDirectly) {
    Guest3D guest;
    const uint32_t width = 64, height = 32, bytes = width * height * 4;
    VirglStream stream;
    stream.surface(1, 5, formatB8G8R8A8).framebuffer(1).clear(0.25f, 0.5f, 1.0f, 1.0f);

    EXPECT_EQ(guest.answer(contextCreate(1, "test")), VirtioGPU::okNoData);
    EXPECT_TRUE(guest.gpu.uses3D());
    EXPECT_EQ(guest.answer(create3D(5, width, height)), VirtioGPU::okNoData);
    EXPECT_EQ(guest.answer(attachTo(1, 5)), VirtioGPU::okNoData);
    EXPECT_EQ(guest.answer(attach(5, {{GPUDriver::dataArea, bytes}})), VirtioGPU::okNoData);
    std::vector<uint8_t> submitted = guest.driver.control(submit(1, stream.words, fenceFlag, 1));
    ASSERT_EQ(submitted.size(), 24u);
    EXPECT_EQ(word(submitted, 0), VirtioGPU::okNoData);
    EXPECT_EQ(word(submitted, 4), fenceFlag);  // the fence is echoed
    EXPECT_EQ(word(submitted, 8), 1u);
    EXPECT_EQ(guest.answer(readBack(1, 5, width, height, fenceFlag, 2)), VirtioGPU::okNoData);
    std::vector<uint8_t> throughDevice(guest.ram.at(GPUDriver::dataArea), guest.ram.at(GPUDriver::dataArea) + bytes);

    std::vector<uint8_t> direct(bytes);
    guest.onRenderer([&] {
        ASSERT_EQ(quillon_create_context(90, 0, "direct", 6), 0);
        ASSERT_EQ(quillon_create_resource(95, target2D, formatB8G8R8A8, bindRenderTarget, width, height, 1, 1, 0, 0, 0),
                  0);
        quillon_attach_resource(90, 95);
        VirglStream same;
        same.surface(1, 95, formatB8G8R8A8).framebuffer(1).clear(0.25f, 0.5f, 1.0f, 1.0f);
        ASSERT_EQ(quillon_submit(90, same.words.data(), uint32_t(same.words.size() * 4)), 0);
        ASSERT_EQ(quillon_read_pixels(95, 0, 0, width, height, width * 4, direct.data(), direct.size()), 0);
        quillon_destroy_resource(95);
        quillon_destroy_context(90);
    });
    EXPECT_EQ(throughDevice, direct);
    EXPECT_EQ(throughDevice[0], 0xFF);  // blue
    EXPECT_NEAR(throughDevice[1], 0x80, 1);
    EXPECT_NEAR(throughDevice[2], 0x40, 1);
}

TEST(VirtioGPU3D, MalformedCommandsAreAnsweredWithTheirErrors) {
    Guest3D guest;
    ASSERT_EQ(guest.answer(contextCreate(1, "test")), VirtioGPU::okNoData);
    Request blob = Request(0x010D).u32(0).u32(0).u32(16384).u32(1).u32(0).u32(7);  // rect, scanout, resource
    auto scanoutBlob = [](uint32_t width, uint32_t format, uint32_t stride, uint32_t offset) {
        Request request(0x010D);
        request.u32(0).u32(0).u32(width).u32(1).u32(0).u32(7).u32(width).u32(1).u32(format).u32(0);
        request.u32(stride).u32(0).u32(0).u32(0).u32(offset).u32(0).u32(0).u32(0);
        return request;
    };
    const struct {
        const char* name;
        Request request;
        uint32_t type;
    } cases[] = {
        {"shorter than a header", Request(0x0207).cut(23), VirtioGPU::errorUnspecified},
        {"unknown type", Request(0x0110).u32(0).u32(0), VirtioGPU::errorUnspecified},
        {"2D resource cut short", Request(0x0101).u32(9).u32(1).u32(8).cut(39), VirtioGPU::errorUnspecified},
        {"2D resource 0", create2D(0, 8, 8), VirtioGPU::errorInvalidResourceID},
        {"3D resource 0", create3D(0, 8, 8), VirtioGPU::errorInvalidResourceID},
        {"submit of 6 bytes", withContext(Request(0x0207).u32(6).u32(0).u32(0).u32(0), 1),
         VirtioGPU::errorInvalidParameter},
        {"submit longer than its request", withContext(Request(0x0207).u32(8).u32(0).u32(0).cut(39), 1),
         VirtioGPU::errorInvalidParameter},
        {"scanout past the displays", setScanout(1, 5, 0, 0, 8, 8), VirtioGPU::errorInvalidScanoutID},
        {"scanout unset", setScanout(0, 0), VirtioGPU::okNoData},
        {"blob scanout 16384 wide", scanoutBlob(16384, 1, 4 * 16384, 0), VirtioGPU::okNoData},
        {"blob scanout 16385 wide", scanoutBlob(16385, 1, 4 * 16385, 0), VirtioGPU::errorInvalidParameter},
        {"blob scanout of format 5", scanoutBlob(64, 5, 256, 0), VirtioGPU::errorInvalidParameter},
        {"blob scanout reaching 4 GiB", scanoutBlob(64, 1, 0xFFFFFF00, 0x100), VirtioGPU::errorInvalidParameter},
        {"capset unknown", Request(0x0109).u32(99).u32(0), VirtioGPU::errorInvalidParameter},
        {"map of a resource that isn't there", Request(0x0208).u32(77).u32(0).u64(0), VirtioGPU::errorUnspecified},
    };
    (void)blob;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guest.answer(c.request), c.type);
    }
}

TEST(VirtioGPU3D, AFencedFailureIsAnsweredAtOnceAndEchoesItsFence) {
    Guest3D guest;
    Request request = withContext(Request(0x0204, fenceFlag | ringFlag, 44).u32(0), 3);
    std::vector<uint8_t> bytes = request.bytes();
    bytes[20] = 2;  // ring_idx
    bytes.resize(72, 0);
    std::vector<uint8_t> answer = guest.driver.send(VirtioGPU::controlQueue, bytes);
    ASSERT_EQ(answer.size(), 24u);
    EXPECT_EQ(word(answer, 0), VirtioGPU::errorInvalidResourceID);
    EXPECT_EQ(word(answer, 4), fenceFlag | ringFlag);
    EXPECT_EQ(word(answer, 8), 44u);
    EXPECT_EQ(word(answer, 16), 3u);
    EXPECT_EQ(answer[20], 2);
}

TEST(VirtioGPU3D, CapabilitySetsAreListedAndFilled) {
    Guest3D guest;
    EXPECT_EQ(guest.gpu.readBAR(4, 0x2000 + 12, 4), uint64_t(quillon_capset_count()));
    std::vector<uint8_t> info = guest.driver.control(Request(0x0108).u32(0).u32(0));
    ASSERT_EQ(info.size(), 40u);
    EXPECT_EQ(word(info, 0), VirtioGPU3D::okCapsetInfo);
    EXPECT_EQ(word(info, 24), 1u);
    const uint32_t size = word(info, 32);
    std::vector<uint8_t> past = guest.driver.control(Request(0x0108).u32(50).u32(0));
    EXPECT_EQ(word(past, 24) + word(past, 28) + word(past, 32), 0u);
    std::vector<uint8_t> capset = guest.driver.control(Request(0x0109).u32(1).u32(1), 8192);
    EXPECT_EQ(word(capset, 0), VirtioGPU3D::okCapset);
    EXPECT_EQ(capset.size(), 24u + size);
}

TEST(VirtioGPU3D, OffersThe3DFeaturesOnlyWithARenderer) {
    GuestRAM ram{4 << 20};
    VirtioGPU gpu{ram.memory(), ram.owner(), 1, renderer()};
    EXPECT_EQ(gpu.deviceFeatures() & 0xFFFFFFFF, 0x180001Fu);
    VirtioGPU plain{ram.memory(), ram.owner()};
    EXPECT_EQ(plain.deviceFeatures() & 0xFFFFFFFF, 0x2u);
    gpu.shutDown3D();
}

TEST(VirtioGPU3D, ADriverWithoutContextInitStaysOnTheDevicesPathUntilItsFirst3DCommand) {
    GuestRAM ram{4 << 20};
    VirtioGPU gpu{ram.memory(), ram.owner(), 1, renderer()};
    GPUDriver driver{gpu, ram, VirtioGPU::featureVersion1 | VirtioGPU::featureVirgl | VirtioGPU::featureEDID};
    EXPECT_FALSE(gpu.uses3D());
    EXPECT_EQ(driver.answer(Request(VirtioGPU::getDisplayInfo)), VirtioGPU::okDisplayInfo);
    EXPECT_FALSE(gpu.uses3D());
    EXPECT_EQ(driver.answer(contextCreate(1, "late")), VirtioGPU::okNoData);
    EXPECT_TRUE(gpu.uses3D());
    EXPECT_EQ(driver.answer(Request(VirtioGPU::getDisplayInfo)), VirtioGPU::okDisplayInfo);
    driver.reset();
    EXPECT_FALSE(gpu.uses3D());
    gpu.shutDown3D();
}

TEST(VirtioGPU3D, AStoppedPartAnswersNothingMore) {
    Guest3D guest;
    ASSERT_EQ(guest.answer(contextCreate(1, "test")), VirtioGPU::okNoData);
    guest.gpu.shutDown3D();
    EXPECT_TRUE(guest.gpu.accelerated()->stopped());
    EXPECT_FALSE(guest.gpu.accelerated()->abandoned());
    guest.driver.patienceMilliseconds = 200;
    EXPECT_THROW(guest.answer(create3D(3, 8, 8)), std::runtime_error);
}

// The surfaces the device shows on its primary display, as the screen view gets them.
struct Screen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<graphics::SharedSurface>> shown;

    void attach(VirtioGPU& gpu) {
        std::lock_guard guard(gpu.lock);
        gpu.screenHandler = [this](std::shared_ptr<graphics::SharedSurface> surface) {
            std::lock_guard hold(lock);
            shown.push_back(std::move(surface));
            changed.notify_all();
        };
    }
    size_t count() {
        std::lock_guard hold(lock);
        return shown.size();
    }
    // Waits (bounded) for the n-th picture.
    std::shared_ptr<graphics::SharedSurface> picture(size_t n) {
        std::unique_lock hold(lock);
        changed.wait_for(hold, std::chrono::seconds(5), [&] { return shown.size() > n; });
        return shown.size() > n ? shown[n] : nullptr;
    }
};

// A drawn 3D desktop: context 1 clears resource 5 (64 × 32) to a colour.
void drawDesktop(Guest3D& guest, float blue) {
    test::VirglStream stream;
    stream.surface(1, 5, formatB8G8R8A8).framebuffer(1).clear(0.0f, 1.0f, blue, 1.0f);
    ASSERT_EQ(guest.answer(contextCreate(1, "desktop")), VirtioGPU::okNoData);
    ASSERT_EQ(guest.answer(create3D(5, 64, 32)), VirtioGPU::okNoData);
    ASSERT_EQ(guest.answer(attachTo(1, 5)), VirtioGPU::okNoData);
    ASSERT_EQ(guest.answer(submit(1, stream.words, fenceFlag, 1)), VirtioGPU::okNoData);
}

TEST(VirtioGPU3DScanouts, AFlushShowsTheScanoutsRectangleAndUnsettingBlanksIt) {
    dispatch::ScopedClock scoped(std::make_shared<dispatch::VirtualClock>());  // no delayed flush
    Screen screen;  // outlives the device, which blanks its screen when it stops
    Guest3D guest;
    screen.attach(guest.gpu);
    drawDesktop(guest, 1.0f);
    ASSERT_EQ(guest.answer(setScanout(0, 5, 8, 4, 48, 24)), VirtioGPU::okNoData);
    ASSERT_EQ(guest.answer(flush(5)), VirtioGPU::okNoData);
    auto surface = screen.picture(0);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->width(), 48);
    EXPECT_EQ(surface->height(), 24);
    for (int64_t row : {int64_t(0), surface->height() - 1}) {
        const uint8_t* pixel = surface->bytes() + row * surface->bytesPerRow() + 4 * (surface->width() - 1);
        EXPECT_EQ(pixel[0], 0xFF);  // blue
        EXPECT_EQ(pixel[1], 0xFF);  // green
        EXPECT_EQ(pixel[2], 0x00);  // red
    }
    EXPECT_EQ(guest.gpu.primarySurface(), surface);
    ASSERT_EQ(guest.answer(setScanout(0, 0)), VirtioGPU::okNoData);
    EXPECT_EQ(screen.picture(1), nullptr);
    EXPECT_EQ(screen.count(), 2u);
}

TEST(VirtioGPU3DScanouts, TheFormatLineIsWrittenOncePerChange) {
    dispatch::ScopedClock scoped(std::make_shared<dispatch::VirtualClock>());
    Screen screen;
    Guest3D guest;
    screen.attach(guest.gpu);
    drawDesktop(guest, 1.0f);
    ASSERT_EQ(guest.answer(setScanout(0, 5, 0, 0, 64, 32)), VirtioGPU::okNoData);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(guest.answer(flush(5)), VirtioGPU::okNoData);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    const std::string line = "scanout: 64×32, Y_0_TOP: 0, rows from the top: false";
    const size_t first = trace.find(line);
    EXPECT_NE(first, std::string::npos) << trace;
    EXPECT_EQ(trace.find(line, first + 1), std::string::npos) << trace;
    EXPECT_EQ(screen.count(), 3u);
}

TEST(VirtioGPU3DScanouts, AScanoutSetButNeverFlushedIsDrawn50msLater) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    Screen screen;  // outlives the device, which blanks its screen when it stops
    Guest3D guest;
    screen.attach(guest.gpu);
    drawDesktop(guest, 0.0f);
    ASSERT_EQ(guest.answer(setScanout(0, 5, 0, 0, 64, 32)), VirtioGPU::okNoData);
    clock->advance(std::chrono::milliseconds(49));
    guest.onRenderer([] {});
    EXPECT_EQ(screen.count(), 0u);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_NE(screen.picture(0), nullptr);
    // A scanout flushed in time is not drawn again by its timer.
    ASSERT_EQ(guest.answer(setScanout(0, 5, 0, 0, 64, 32)), VirtioGPU::okNoData);
    ASSERT_EQ(guest.answer(flush(5)), VirtioGPU::okNoData);
    ASSERT_NE(screen.picture(1), nullptr);
    clock->advance(std::chrono::milliseconds(60));
    guest.onRenderer([] {});
    guest.onRenderer([] {});
    EXPECT_EQ(screen.count(), 2u);
}

TEST(VirtioGPU3DCursor, PicturesComeFromTheGuestsBackingOrTheRenderer) {
    GuestRAM ram{4 << 20};
    VirtioGPU gpu{ram.memory(), ram.owner(), 1, renderer()};
    GPUDriver driver{gpu, ram, driver3D | VirtioGPU::featureHardwareCursor};
    std::vector<std::optional<graphics::Image>> pictures;
    {
        std::lock_guard guard(gpu.lock);
        gpu.cursorChanged = [&](std::optional<graphics::Image> image, int64_t, int64_t) {
            pictures.push_back(std::move(image));
        };
    }
    // 32 × 32, premultiplied white drawn up to column 12 and row 20.
    const uint64_t picture = GPUDriver::dataArea;
    for (uint32_t row = 0; row < 32; ++row)
        for (uint32_t column = 0; column < 32; ++column)
            ram.put32(picture + 4 * (row * 32 + column), row < 20 && column < 12 ? 0xFFFFFFFF : 0);
    ASSERT_EQ(driver.answer(contextCreate(1, "desktop")), VirtioGPU::okNoData);
    ASSERT_EQ(driver.answer(create2D(7, 32, 32, 1)), VirtioGPU::okNoData);
    ASSERT_EQ(driver.answer(attach(7, {{picture, 2048}, {picture + 2048, 2048}})), VirtioGPU::okNoData);
    ASSERT_EQ(driver.answer(create2D(8, 32, 32, 1)), VirtioGPU::okNoData);
    ASSERT_EQ(driver.answer(attach(8, {{picture, 2048}})), VirtioGPU::okNoData);  // doesn't cover it
    ASSERT_EQ(driver.answer(create2D(9, 600, 600, 1)), VirtioGPU::okNoData);
    pictures.clear();  // the driver's reset hid the cursor
    for (uint32_t id : {7u, 8u, 9u})
        driver.send(VirtioGPU::cursorQueue, cursor(VirtioGPU::updateCursor, 0, 10, 10, id, 1, 2).bytes());
    ASSERT_EQ(pictures.size(), 3u);
    ASSERT_TRUE(pictures[0]);
    EXPECT_EQ(pictures[0]->width(), 12);
    EXPECT_EQ(pictures[0]->height(), 20);
    // Read back from the renderer, which never got the pixels: transparent, kept whole.
    ASSERT_TRUE(pictures[1]);
    EXPECT_EQ(pictures[1]->width(), 32);
    EXPECT_FALSE(pictures[2]);
    gpu.shutDown3D();
}

TEST(ScanoutPresenter, ReusesSurfacesTheScreenDoesNotHold) {
    ScanoutPresenter presenter;
    std::vector<std::shared_ptr<graphics::SharedSurface>> held;
    for (int i = 0; i < 3; ++i) held.push_back(presenter.nextSurface(16, 8, 0));
    EXPECT_EQ(presenter.poolSize(0), 3u);
    // All three held by the screen: the pool grows to five, then hands out one that is only held.
    held.push_back(presenter.nextSurface(16, 8, 0));
    held.push_back(presenter.nextSurface(16, 8, 0));
    EXPECT_EQ(presenter.poolSize(0), 5u);
    auto again = presenter.nextSurface(16, 8, 0);
    EXPECT_EQ(presenter.poolSize(0), 5u);
    EXPECT_NE(again, nullptr);
    // Let go of one: it is the one handed out next.
    const graphics::SharedSurface* freed = held[2].get();
    held[2].reset();
    again.reset();
    bool found = false;
    for (int i = 0; i < 5 && !found; ++i) found = presenter.nextSurface(16, 8, 0).get() == freed;
    EXPECT_TRUE(found);
    // A new size starts the pool afresh.
    EXPECT_EQ(presenter.nextSurface(32, 8, 0)->width(), 32);
    EXPECT_EQ(presenter.poolSize(0), 1u);
}

TEST(VirtioGPU3DFences, RetireByContextRingAndNumber) {
    using Waiting = VirtioGPU3D::Waiting;
    auto global = [](uint64_t fence) { return Waiting{nullptr, {}, fence, 0, std::nullopt, 0, false}; };
    auto onRing = [](uint32_t context, uint32_t ring, uint64_t fence) {
        return Waiting{nullptr, {}, fence, context, ring, 0, false};
    };
    const struct {
        const char* name;
        Waiting waiting;
        uint32_t context;
        std::optional<uint32_t> ring;
        uint64_t fence;
        bool apps;
        bool retires;
    } cases[] = {
        {"global, reached", global(7), 0, std::nullopt, 9, false, true},
        {"global, not yet", global(9), 0, std::nullopt, 7, false, false},
        {"global 16 below 2^32 by 5", global(0xFFFFFFF0), 0, std::nullopt, 5, false, true},
        {"ring 2^32 by 5", onRing(1, 0, uint64_t(1) << 32), 1, 0u, 5, false, false},
        {"ring of another context", onRing(3, 0, 4), 4, 0u, 9, false, false},
        {"ring, same context and ring", onRing(3, 1, 4), 3, 1u, 4, false, true},
        {"ring, another ring", onRing(3, 1, 4), 3, 2u, 9, false, false},
        {"ring entry, global report", onRing(3, 1, 4), 3, std::nullopt, 9, false, false},
        {"other renderer's report", global(1), 0, std::nullopt, 9, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VirtioGPU3D::fenceRetires(c.waiting, c.context, c.ring, c.fence, c.apps), c.retires);
    }
}

TEST(VirtioGPU3DStatistics, ReportsEachIntervalOnce) {
    dispatch::ScopedClock scoped(std::make_shared<dispatch::VirtualClock>());  // no delayed flush
    Guest3D guest;
    drawDesktop(guest, 1.0f);
    ASSERT_EQ(guest.answer(setScanout(0, 5, 0, 0, 64, 32)), VirtioGPU::okNoData);
    ASSERT_EQ(guest.answer(flush(5)), VirtioGPU::okNoData);
    const std::string line = guest.gpu.accelerated()->statusText();
    EXPECT_TRUE(line.starts_with("gpu 3d: ")) << line;
    EXPECT_NE(line.find(", drawn in "), std::string::npos) << line;
    EXPECT_NE(line.find("1 fences in "), std::string::npos) << line;
    EXPECT_NE(line.find("0 waiting, 0 mapped"), std::string::npos) << line;
    EXPECT_NE(line.find("0200:1"), std::string::npos) << line;
    // The next line covers the time since: nothing happened.
    const std::string next = guest.gpu.accelerated()->statusText();
    EXPECT_NE(next.find("; no fences; no commands"), std::string::npos) << next;
    EXPECT_EQ(next.find("drawn"), std::string::npos) << next;
}

TEST(VirtioGPU3DStatistics, ListsWaitingCommands) {
    VirtioGPU3D::Waiting onRing{nullptr, {}, 12, 3, 1u, 1'000'000, true};
    EXPECT_EQ(VirtioGPU3D::waitingText(onRing, 251'000'000), "ctx 3 ring 1 fence 12 (apps), 250 ms");
    VirtioGPU3D::Waiting global{nullptr, {}, 7, 0, std::nullopt, 0, false};
    EXPECT_EQ(VirtioGPU3D::waitingText(global, 4'000'000), "ctx 0 fence 7, 4 ms");
}

TEST(VirtioGPU3DFences, CompileAllowanceFollowsTheGuestsTimeout) {
    const uint64_t second = 1'000'000'000;
    EXPECT_EQ(VirtioGPU3D::compileAllowanceMilliseconds(second), 1500u);
    EXPECT_EQ(VirtioGPU3D::compileAllowanceMilliseconds(30 * second), 29000u);
    EXPECT_EQ(VirtioGPU3D::compileAllowanceMilliseconds(120 * second), 60000u);
    EXPECT_EQ(VirtioGPU3D::compileAllowanceMilliseconds(~uint64_t(0)), 60000u);
}

}  // namespace
}  // namespace korvane::testing
