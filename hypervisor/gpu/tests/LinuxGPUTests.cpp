// The Linux guests' GPU host: its display answers, its surface and cursor, and a batch of 3D
// requests run by the shared renderer.
#include "hypervisor/gpu/EDID.h"
#include "hypervisor/gpu/LinuxGPU.h"
#include "hypervisor/gpu/bridge/tests/VirglStream.h"
#include "hypervisor/gpu/tests/Requests3D.h"
#include "platform/graphics/SharedSurface.h"

#include <gtest/gtest.h>

#include <future>

namespace korvane::testing {
namespace {

// Runs a batch and waits for every answer (fenced ones included).
std::vector<std::vector<uint8_t>> runBatch(LinuxGPU& gpu, const std::vector<Request>& requests, int queue = 0) {
    std::vector<std::promise<std::vector<uint8_t>>> answers(requests.size());
    std::vector<LinuxGPU::Command> commands;
    for (size_t i = 0; i < requests.size(); ++i)
        commands.push_back({queue, requests[i].bytes(), [&answers, i](std::span<const uint8_t> response) {
                                answers[i].set_value(std::vector<uint8_t>(response.begin(), response.end()));
                            }});
    gpu.handle(std::move(commands));
    std::vector<std::vector<uint8_t>> result;
    for (auto& answer : answers) {
        auto future = answer.get_future();
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "a request wasn't answered";
            return result;
        }
        result.push_back(future.get());
    }
    return result;
}

TEST(LinuxGPU, SizesFollowTheDisplayRules) {
    const struct {
        int64_t width, height, wantWidth, wantHeight;
    } cases[] = {{500, 300, 640, 480}, {1001, 1001, 1000, 1001}, {9000, 9000, 8192, 8192}, {641, 480, 640, 480}};
    for (const auto& c : cases) {
        EXPECT_EQ(LinuxGPU::sizeFor(c.width, c.height), (LinuxGPU::Size{c.wantWidth, c.wantHeight}))
            << c.width << "x" << c.height;
    }
    auto gpu = LinuxGPU::make(1920, 1080);
    EXPECT_FALSE(gpu->resize(1920, 1080, 60));
    EXPECT_TRUE(gpu->resize(1920, 1080, 200));
    EXPECT_EQ(gpu->refreshRate(), 120);
    EXPECT_TRUE(gpu->resize(1920, 1080, 10));
    EXPECT_EQ(gpu->refreshRate(), 30);
    EXPECT_TRUE(gpu->resize(1280, 800, std::nullopt));
    EXPECT_EQ(gpu->refreshRate(), 30);
    gpu->stop();
}

TEST(LinuxGPU, AnswersDisplayInformationAndEDID) {
    auto gpu = LinuxGPU::make(5120, 2880);
    gpu->resize(5120, 2880, 120);
    std::vector<uint8_t> info = gpu->displayAnswer(Request(0x0100, 1, 77).bytes());
    ASSERT_EQ(info.size(), 408u);
    EXPECT_EQ(word(info, 0), 0x1101u);
    EXPECT_EQ(word(info, 4), 1u);
    EXPECT_EQ(word(info, 8), 77u);
    EXPECT_EQ(word(info, 32), 5120u);
    EXPECT_EQ(word(info, 36), 2880u);
    EXPECT_EQ(word(info, 40), 1u);
    std::vector<uint8_t> edid = gpu->displayAnswer(getEDID(0).bytes());
    ASSERT_EQ(edid.size(), 1056u);
    EXPECT_EQ(word(edid, 0), 0x1104u);
    EXPECT_EQ(std::vector<uint8_t>(edid.begin() + 32, edid.begin() + 32 + word(edid, 24)),
              EDID::make(5120, 2880, 120, 0));
    gpu->resize(5128, 2880, 120);
    edid = gpu->displayAnswer(getEDID(0).bytes());
    EXPECT_EQ(std::vector<uint8_t>(edid.begin() + 32, edid.begin() + 32 + word(edid, 24)),
              EDID::make(5128, 2880, 60, 0));
    // Unplugged: the size stays, the display is off.
    EXPECT_TRUE(gpu->unplug([] {}));
    info = gpu->displayAnswer(Request(0x0100).bytes());
    EXPECT_EQ(word(info, 32), 5128u);
    EXPECT_EQ(word(info, 40), 0u);
    gpu->stop();
}

TEST(LinuxGPU, AnUnplugCompletesOnceTheGuestLetsGoOfItsScanout) {
    auto gpu = LinuxGPU::make(1280, 800);
    int released = 0, shown = 0;
    gpu->setScreenHandler([&](std::shared_ptr<graphics::SharedSurface>) { ++shown; });
    ASSERT_TRUE(gpu->unplug([&] { ++released; }));
    EXPECT_FALSE(gpu->unplug([&] { released += 100; }));
    gpu->showSurface(graphics::SharedSurface::make(8, 8), 0);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(shown, 1);
    gpu->showSurface(graphics::SharedSurface::make(8, 8), 1);  // another scanout: ignored
    EXPECT_EQ(shown, 1);
    gpu->showSurface(nullptr, 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(shown, 1);  // a cleared scanout isn't reported
    gpu->showSurface(nullptr, 0);
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(gpu->plugIn());
    EXPECT_FALSE(gpu->plugIn());
    gpu->stop();
}

TEST(LinuxGPU, RunsTheGuests3DRequestsAndShowsItsScanout) {
    auto gpu = LinuxGPU::make(1280, 800);
    std::vector<uint8_t> ram(64 * 32 * 4);
    gpu->guestMemory = [&](uint64_t address, uint64_t length) -> uint8_t* {
        if (address < 0x1000 || address - 0x1000 > ram.size() || length > ram.size() - (address - 0x1000))
            return nullptr;
        return ram.data() + (address - 0x1000);
    };
    std::promise<std::shared_ptr<graphics::SharedSurface>> shown;
    gpu->setScreenHandler([&](std::shared_ptr<graphics::SharedSurface> surface) {
        try {
            shown.set_value(surface);
        } catch (const std::future_error&) {
        }
    });
    test::VirglStream stream;
    stream.surface(1, 5, formatB8G8R8A8).framebuffer(1).clear(1.0f, 0.0f, 0.0f, 1.0f);
    auto answers = runBatch(*gpu, {contextCreate(1, "mesa"), create3D(5, 64, 32), attachTo(1, 5),
                                   attach(5, {{0x1000, uint32_t(ram.size())}}), submit(1, stream.words, fenceFlag, 3),
                                   readBack(1, 5, 64, 32, fenceFlag, 4), setScanout(0, 5, 0, 0, 64, 32), flush(5)});
    ASSERT_EQ(answers.size(), 8u);
    for (const auto& answer : answers) EXPECT_EQ(word(answer, 0), 0x1100u);
    EXPECT_EQ(ram[2], 0xFF);  // red, read back into guest memory
    auto future = shown.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto surface = future.get();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->bytes()[2], 0xFF);
    EXPECT_EQ(gpu->surface(), surface);
    // A backing piece the guest's memory can't translate is refused.
    answers = runBatch(*gpu, {attach(5, {{0x100000, 64}})});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(word(answers[0], 0), 0x1200u);
    gpu->stop();
}

}  // namespace
}  // namespace korvane::testing
