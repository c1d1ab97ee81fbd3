#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/device/EngineError.h"

#include "hypervisor/gpu/tests/GuestRAM.h"
#include "hypervisor/virtio/Virtqueue.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvane {
namespace {

using brisel::PropertyList;
using testing::GuestRAM;
using testing::ramBase;

// A guest driver's view of the device: BAR 4 registers and the interrupts it raised.
struct Bench {
    GuestRAM ram;
    VirtioGPU gpu;
    int interrupts = 0;

    explicit Bench(uint32_t displays = 1) : gpu(ram.memory(), ram.owner(), displays) {
        gpu.setInterrupt = [this](bool raised) { interrupts += raised; };
    }
    uint64_t config(uint64_t offset, int width) { return gpu.readBAR(4, 0x2000 + offset, width); }
    void writeConfig(uint64_t offset, int width, uint64_t value) { gpu.writeBAR(4, 0x2000 + offset, width, value); }
    uint8_t generation() { return uint8_t(gpu.readBAR(4, 0x15, 1)); }
    uint8_t isr() { return uint8_t(gpu.readBAR(4, 0x1000, 1)); }
};

TEST(VirtioGPU, ConfigurationSpace) {
    const struct {
        uint32_t asked, count;
    } counts[] = {{0, 1}, {1, 1}, {4, 4}, {16, 16}, {40, 16}};
    for (auto c : counts) {
        SCOPED_TRACE(c.asked);
        Bench bench(c.asked);
        EXPECT_EQ(bench.gpu.displayCount, c.count);
        EXPECT_EQ(bench.config(8, 4), c.count);
        EXPECT_EQ(bench.config(8, 1), c.count) << "whole at any width";
        EXPECT_EQ(bench.config(12, 4), 0u) << "no capability sets";
    }

    Bench bench;
    EXPECT_EQ(bench.config(0, 4), 0u);
    bench.gpu.setDisplaySize(1920, 1080, std::nullopt);
    EXPECT_EQ(bench.config(0, 4), VirtioGPU::displayEvent);
    EXPECT_EQ(bench.config(4, 4), 0u) << "events_clear reads 0";
    bench.writeConfig(0, 4, 1);  // events_read is read-only
    bench.writeConfig(8, 4, 0);
    EXPECT_EQ(bench.config(0, 4), VirtioGPU::displayEvent);
    EXPECT_EQ(bench.config(8, 4), 1u);
    bench.writeConfig(4, 4, 1);
    EXPECT_EQ(bench.config(0, 4), 0u);
    EXPECT_EQ(bench.config(40, 4), 0u);
    EXPECT_EQ(bench.config(0x1000 - 4, 4), 0u);
}

TEST(VirtioGPU, DisplaySizeRequestsRaiseOneConfigurationChange) {
    Bench bench;
    EXPECT_EQ(bench.gpu.displaySize(), (DisplaySize{1280, 800}));
    EXPECT_EQ(bench.gpu.refreshRate(), 60);
    const struct {
        const char* name;
        int64_t width, height;
        std::optional<int64_t> refresh;
        DisplaySize size;
        int64_t rate;
        bool event;
    } steps[] = {
        {"tiny", 100, 100, std::nullopt, {640, 480}, 60, true},
        {"same again", 100, 100, std::nullopt, {640, 480}, 60, false},
        {"refresh alone", 640, 480, 144, {640, 480}, 120, false},
        {"slow refresh", 640, 480, 24, {640, 480}, 60, false},
        {"odd width, 2D pixel cap", 7681, 5000, std::nullopt, {7680, 2184}, 60, true},
        {"rounded to 8", 1923, 1080, 90, {1920, 1080}, 90, true},
        {"hostile", INT64_MIN, INT64_MAX, INT64_MAX, {640, 4320}, 120, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const uint8_t generation = bench.generation();
        bench.interrupts = 0;
        bench.writeConfig(4, 4, 0xFFFFFFFF);
        bench.gpu.setDisplaySize(s.width, s.height, s.refresh);
        EXPECT_EQ(bench.gpu.displaySize(), s.size);
        EXPECT_EQ(bench.gpu.refreshRate(), s.rate);
        EXPECT_EQ(bench.gpu.eventsRead(), s.event ? VirtioGPU::displayEvent : 0u);
        EXPECT_EQ(bench.interrupts, s.event ? 1 : 0);
        EXPECT_EQ(bench.generation(), uint8_t(generation + (s.event ? 1 : 0)));
        EXPECT_EQ((bench.isr() & 2) != 0, s.event);
    }
}

TEST(VirtioGPU, MoreDisplaysTurnOnAndOff) {
    Bench bench(3);
    EXPECT_FALSE(bench.gpu.moreDisplay(0));
    EXPECT_FALSE(bench.gpu.moreDisplay(3));
    ASSERT_TRUE(bench.gpu.moreDisplay(2));
    EXPECT_FALSE(bench.gpu.moreDisplay(2)->isOn);
    EXPECT_EQ(bench.gpu.moreDisplay(2)->size, (DisplaySize{1280, 800}));

    for (int64_t ignored : {int64_t(0), int64_t(3), int64_t(-1), INT64_MAX}) {
        bench.gpu.setMoreDisplay(ignored, 1024, 768, 60);
        bench.gpu.turnOffMoreDisplay(ignored);
    }
    EXPECT_EQ(bench.interrupts, 0);
    EXPECT_EQ(bench.gpu.displaySize(), (DisplaySize{1280, 800})) << "index 0 is not the primary display here";

    bench.gpu.setMoreDisplay(2, 1280, 800, 100);  // the size it had, but it was off
    EXPECT_EQ(bench.interrupts, 1);
    EXPECT_TRUE(bench.gpu.moreDisplay(2)->isOn);
    EXPECT_EQ(bench.gpu.moreDisplay(2)->refresh, 100);
    bench.gpu.setMoreDisplay(2, 1280, 800, 30);
    EXPECT_EQ(bench.interrupts, 1) << "a refresh change alone raises nothing";
    EXPECT_EQ(bench.gpu.moreDisplay(2)->refresh, 60);
    bench.gpu.setMoreDisplay(2, 8000, 300, std::nullopt);
    EXPECT_EQ(bench.interrupts, 2);
    EXPECT_EQ(bench.gpu.moreDisplay(2)->size, (DisplaySize{7680, 480}));
    EXPECT_FALSE(bench.gpu.moreDisplay(1)->isOn);

    bench.gpu.turnOffMoreDisplay(2);
    EXPECT_EQ(bench.interrupts, 3);
    EXPECT_FALSE(bench.gpu.moreDisplay(2)->isOn);
    EXPECT_EQ(bench.gpu.moreDisplay(2)->size, (DisplaySize{7680, 480})) << "an off display keeps its size";
    bench.gpu.turnOffMoreDisplay(2);
    EXPECT_EQ(bench.interrupts, 3);
}

TEST(VirtioGPU, ScreensAnswerNothingWithoutAScanout) {
    Bench bench(2);
    std::lock_guard guard(bench.gpu.lock);
    EXPECT_EQ(bench.gpu.frame, 0);
    EXPECT_EQ(bench.gpu.frameOfDisplay(0), 0);
    EXPECT_EQ(bench.gpu.frameOfDisplay(1), 0);
    EXPECT_EQ(bench.gpu.frameOfDisplay(2), 0);
    EXPECT_EQ(bench.gpu.surface(0), nullptr);
    EXPECT_EQ(bench.gpu.surface(1), nullptr);
    EXPECT_EQ(bench.gpu.surface(-1), nullptr);
    EXPECT_EQ(bench.gpu.primarySurface(), nullptr);
    EXPECT_FALSE(bench.gpu.showsScanout());
    EXPECT_FALSE(bench.gpu.scanoutImage(true));
    EXPECT_FALSE(bench.gpu.scanoutImage(false));
    EXPECT_FALSE(bench.gpu.frameSince(-1));
    EXPECT_TRUE(bench.gpu.canSave());
    EXPECT_EQ(bench.gpu.accelerated(), nullptr);
    EXPECT_FALSE(bench.gpu.hostCursor);
    EXPECT_FALSE(bench.gpu.hasAttachedMemory);
    EXPECT_EQ(bench.gpu.framesWithoutMemory, 0);
    EXPECT_FALSE(bench.gpu.restoredWith3D);
    EXPECT_FALSE(bench.gpu.saveSession(std::filesystem::temp_directory_path(), true));
    bench.gpu.setMoreDisplay(1, 1024, 768, std::nullopt);
    EXPECT_EQ(bench.gpu.statusText(),
              "gpu: no scanout (frame 0); display 1280x800 at 60 Hz, display 1 1024x768 at 60 Hz");
}

TEST(VirtioGPU, FirmwareScreenIsOverTheDevicesRAM) {
    Bench bench;
    ASSERT_TRUE(bench.gpu.firmwareScreen);
    EXPECT_EQ(bench.gpu.firmwareScreen->memory.host, bench.ram.memory().host);
    EXPECT_EQ(bench.gpu.firmwareScreen->owner, bench.ram.owner());
    bench.gpu.firmwareScreen->setGeometry(ramBase, 2, 2, 8);
    EXPECT_TRUE(bench.gpu.firmwareScreen->contentHash());
}

// Pacing on injected clocks: the host at 10 s (24 MHz ticks), the guest at 5 s.
struct PacingBench : Bench {
    static constexpr double tick = 125.0 / 3;  // ns per 24 MHz tick
    PacingBench() {
        gpu.hostTime = [] { return uint64_t(240'000'000); };
        gpu.guestClock = [] { return uint64_t(5'000'000'000); };
    }
    uint32_t generation() { return gpu.pacingGeneration(); }
};

TEST(VirtioGPU, PacingWordsFromTheSetting) {
    PacingBench bench;
    const uint32_t first = bench.generation();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(bench.gpu.pacingWords(), VirtioGPU::PacingWords{});
    EXPECT_EQ(bench.config(32, 4), first);

    // The latest refresh 10 ms ago, at 100 Hz: the anchor is the guest's clock 15 ms ago.
    bench.gpu.setPacing(FramePacing{2, 0.01, 9.99});
    VirtioGPU::PacingWords words = bench.gpu.pacingWords();
    EXPECT_EQ(words.count, 2u);
    EXPECT_EQ(words.period, 10'000'000u);
    EXPECT_NEAR(double(words.anchor), (5e9 - 15e6) / PacingBench::tick, 2);
    EXPECT_EQ(bench.generation(), first + 1);
    EXPECT_EQ(bench.gpu.eventsRead(), VirtioGPU::pacingEvent);
    EXPECT_EQ(bench.config(16, 8), uint64_t(2) | uint64_t(10'000'000) << 32);
    EXPECT_EQ(bench.config(24, 8), words.anchor);
    EXPECT_EQ(bench.config(20, 2), uint64_t(10'000'000 & 0xFFFF));
    EXPECT_EQ(bench.config(30, 8), 0u) << "runs past the pacing block";
    EXPECT_EQ(bench.config(32, 4), first + 1);
    EXPECT_EQ(bench.interrupts, 0) << "the driver can't have accepted frame pacing from a 2D device";
    EXPECT_EQ(bench.gpu.pacing(), (FramePacing{2, 0.01, 9.99}));

    const struct {
        const char* name;
        std::optional<FramePacing> pacing;
        bool publishes;
        uint32_t count, period;
    } steps[] = {
        {"0.1 ms later in phase", FramePacing{2, 0.01, 9.9901}, false, 2, 10'000'000},
        {"a whole period later", FramePacing{2, 0.01, 10.0}, false, 2, 10'000'000},
        {"0.3 ms later in phase", FramePacing{2, 0.01, 9.9903}, true, 2, 10'000'000},
        {"40 refreshes", FramePacing{40, 0.01, 9.9903}, true, 16, 10'000'000},
        {"120 Hz", FramePacing{16, 1.0 / 120, 9.9903}, true, 16, 8'333'333},
        {"no pacing", std::nullopt, true, 0, 0},
        {"no pacing again", std::nullopt, false, 0, 0},
        {"zero refreshes", FramePacing{0, 0.01, 9.99}, false, 0, 0},
        {"negative interval", FramePacing{2, -0.01, 9.99}, false, 0, 0},
        {"not a number", FramePacing{2, NAN, 9.99}, false, 0, 0},
        {"infinite refresh time", FramePacing{2, 0.01, INFINITY}, false, 0, 0},
        {"interval past 32 bits of nanoseconds", FramePacing{2, 5.0, 9.99}, false, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const uint32_t before = bench.generation();
        bench.writeConfig(4, 4, VirtioGPU::pacingEvent);
        bench.gpu.setPacing(s.pacing);
        EXPECT_EQ(bench.generation(), before + (s.publishes ? 1 : 0));
        EXPECT_EQ(bench.gpu.eventsRead(), s.publishes ? VirtioGPU::pacingEvent : 0u);
        EXPECT_EQ(bench.gpu.pacingWords().count, s.count);
        EXPECT_EQ(bench.gpu.pacingWords().period, s.period);
        // The setting is kept even when nothing is published (compared by its time: NaN ≠ NaN).
        EXPECT_EQ(bench.gpu.pacing().has_value(), s.pacing.has_value());
        if (s.pacing) {
            EXPECT_EQ(bench.gpu.pacing()->refreshed, s.pacing->refreshed);
        }
    }
}

TEST(VirtioGPU, PacingAnchorNeverGoesBelowZero) {
    PacingBench bench;
    bench.gpu.guestClock = [] { return uint64_t(1'000); };  // the guest started just now
    bench.gpu.setPacing(FramePacing{1, 1.0 / 60, 5.0});    // the refresh was 5 s ago
    EXPECT_EQ(bench.gpu.pacingWords().anchor, 0u);
    EXPECT_EQ(bench.gpu.pacingWords().count, 1u);
}

// ---- Saved state ----

PropertyList::Dictionary decoded(const std::vector<uint8_t>& data) { return PropertyList::decode(data).dictionary(); }

TEST(VirtioGPU, SavedStateCarriesTheDisplays) {
    Bench saved(3);
    saved.gpu.setDisplaySize(1920, 1200, 75);
    saved.gpu.setMoreDisplay(2, 1024, 768, 90);
    saved.gpu.setMoreDisplay(1, 800, 600, std::nullopt);
    saved.gpu.turnOffMoreDisplay(1);
    std::vector<uint8_t> data = saved.gpu.saveState();
    auto state = decoded(data);
    EXPECT_EQ(state.at("displayWidth").integer(), 1920);
    EXPECT_EQ(state.at("displayHeight").integer(), 1200);
    EXPECT_EQ(state.at("eventsRead").integer(), 1);
    ASSERT_EQ(state.at("moreDisplays").array().size(), 2u);
    EXPECT_EQ(state.at("moreDisplays").array()[1], (PropertyList(PropertyList::Array{1024, 768, 90, 1})));
    EXPECT_EQ(state.at("moreDisplays").array()[0], (PropertyList(PropertyList::Array{800, 600, 60, 0})));
    EXPECT_TRUE(state.contains("transport"));

    Bench restored(3);
    restored.gpu.restoreState(data);
    EXPECT_EQ(restored.gpu.displaySize(), (DisplaySize{1920, 1200}));
    EXPECT_EQ(restored.gpu.refreshRate(), 60) << "the primary refresh is not saved";
    EXPECT_EQ(restored.gpu.eventsRead(), 1u);
    EXPECT_TRUE(restored.gpu.moreDisplay(2)->isOn);
    EXPECT_EQ(restored.gpu.moreDisplay(2)->size, (DisplaySize{1024, 768}));
    EXPECT_EQ(restored.gpu.moreDisplay(2)->refresh, 90);
    EXPECT_FALSE(restored.gpu.moreDisplay(1)->isOn);
    EXPECT_EQ(restored.gpu.moreDisplay(1)->size, (DisplaySize{800, 600}));
    EXPECT_EQ(restored.gpu.frame, 1) << "a restore is a new frame";

    Bench fewer(2);  // a device with fewer displays takes the ones it has
    fewer.gpu.restoreState(data);
    EXPECT_EQ(fewer.gpu.moreDisplay(1)->size, (DisplaySize{800, 600}));
}

TEST(VirtioGPU, AnOldRecordWithTheTransportAloneStillRestores) {
    Bench source;
    PropertyList::Dictionary old;
    old["transport"] = decoded(source.gpu.saveState()).at("transport");
    Bench restored(2);
    restored.gpu.setDisplaySize(1024, 768, std::nullopt);
    restored.gpu.setMoreDisplay(1, 800, 600, std::nullopt);
    restored.gpu.restoreState(PropertyList(old).encode());
    EXPECT_EQ(restored.gpu.displaySize(), (DisplaySize{1024, 768}));
    EXPECT_TRUE(restored.gpu.moreDisplay(1)->isOn);
    EXPECT_EQ(restored.gpu.moreDisplay(1)->size, (DisplaySize{800, 600}));
}

TEST(VirtioGPU, BadSavedValuesFailTheRestoreAndChangeNothing) {
    Bench source(2);
    const auto good = decoded(source.gpu.saveState());
    using Edit = std::function<void(PropertyList::Dictionary&)>;
    const struct {
        const char* name;
        Edit edit;
        const char* says;
    } cases[] = {
        {"no transport", [](auto& s) { s.erase("transport"); }, "lacks \"transport\""},
        {"width too large", [](auto& s) { s["displayWidth"] = int64_t(1) << 40; }, "\"displayWidth\" of 1099511627776"},
        {"negative height", [](auto& s) { s["displayHeight"] = -1; }, "\"displayHeight\" of -1"},
        {"width as text", [](auto& s) { s["displayWidth"] = std::string("wide"); }, "wrong type for \"displayWidth\""},
        {"one side only", [](auto& s) { s.erase("displayHeight"); }, "only one side"},
        {"events past 32 bits", [](auto& s) { s["eventsRead"] = int64_t(1) << 32; }, "\"eventsRead\""},
        {"display too small",
         [](auto& s) { s["moreDisplays"] = PropertyList::Array{PropertyList::Array{10, 600, 60, 1}}; },
         "additional display 1 a size of 10x600"},
        {"refresh too high",
         [](auto& s) { s["moreDisplays"] = PropertyList::Array{PropertyList::Array{800, 600, 1000, 1}}; },
         "a refresh of 1000 Hz"},
        {"numbers as text",
         [](auto& s) { s["moreDisplays"] = PropertyList::Array{PropertyList::Array{std::string("800"), 600, 60, 1}}; },
         "non-integer in \"moreDisplays\""},
        {"not a list", [](auto& s) { s["moreDisplays"] = 5; }, "wrong type for \"moreDisplays\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = good;
        c.edit(state);
        Bench target(2);
        target.gpu.setDisplaySize(1024, 768, std::nullopt);
        const uint32_t events = target.gpu.eventsRead();
        try {
            target.gpu.restoreState(PropertyList(state).encode());
            ADD_FAILURE() << "restored";
        } catch (const EngineError& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
        }
        EXPECT_EQ(target.gpu.displaySize(), (DisplaySize{1024, 768}));
        EXPECT_EQ(target.gpu.eventsRead(), events);
        EXPECT_FALSE(target.gpu.moreDisplay(1)->isOn);
        EXPECT_EQ(target.gpu.frame, 0);
    }

    // Entries of another shape, and displays this device doesn't have, are passed over.
    auto state = good;
    state["moreDisplays"] = PropertyList::Array{PropertyList::Array{800, 600, 60}, PropertyList::Array{1, 2, 3, 4}};
    Bench target(2);
    EXPECT_NO_THROW(target.gpu.restoreState(PropertyList(state).encode()));
    EXPECT_EQ(target.gpu.moreDisplay(1)->size, (DisplaySize{1280, 800}));
}

}  // namespace
}  // namespace korvane
