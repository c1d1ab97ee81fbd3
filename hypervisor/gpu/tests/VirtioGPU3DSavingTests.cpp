// The saved record of a running 3D device and its blob file.
#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"
#include "hypervisor/gpu/bridge/tests/VirglStream.h"
#include "hypervisor/gpu/tests/Requests3D.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvane::testing {
namespace {

using SavedState = VirtioGPU3D::SavedState;

std::shared_ptr<GPURenderer> sharedRenderer() {
    std::lock_guard guard(GPURenderer::sharedLock());
    return GPURenderer::shared(true, false);
}

struct Saving3D {
    GuestRAM ram{4 << 20};
    VirtioGPU gpu{ram.memory(), ram.owner(), 1, sharedRenderer()};
    GPUDriver driver{gpu, ram,
                     VirtioGPU::featureVersion1 | VirtioGPU::featureVirgl | VirtioGPU::featureContextInit};
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("gpu-save-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    Saving3D() { std::filesystem::create_directories(folder); }
    ~Saving3D() {
        gpu.shutDown3D();
        std::filesystem::remove_all(folder);
    }
    VirtioGPU3D& part() { return *gpu.accelerated(); }
};

TEST(Saved3DState, TravelsAsTheRecordDescribesIt) {
    SavedState state;
    state.contexts = {{1, 0x107, {'w', 'g', 'l'}}};
    state.resources = {{9, 0x010C, 1, {9, 2, 1, 0, 7, 0, 8192, 1}}};
    state.rings = {{1, 4, 9, 0, 4, 8}};
    state.mappings = {{9, 4096, 8192}};
    state.scanout = {259, 3, 0, 0, 1920, 1080};
    state.blobs = {{9, 0, 8192}};
    state.cursorCommands = {std::vector<int64_t>(56, 1)};
    const std::vector<uint8_t> bytes = saveRecord(state);
    const SavedState back = restoreRecord<SavedState>(bytes, "3D state");
    EXPECT_EQ(saveRecord(back), bytes);
    EXPECT_EQ(back.scanout, (std::vector<uint32_t>{259, 3, 0, 0, 1920, 1080}));
    ASSERT_EQ(back.resources.size(), 1u);
    EXPECT_TRUE(back.resources[0].isHostBlob());
    EXPECT_EQ(back.resources[0].blobSize(), 8192 + (uint64_t(1) << 32));

    // Without the cursor keys the record still reads; without a required key it doesn't.
    StateRecord record = StateRecord::decode(bytes, "3D state");
    for (const char* key : {"contexts", "resources", "rings", "mappings", "scanout", "blobs"})
        EXPECT_TRUE(record.has(key)) << key;
    SavedState withoutCursor = state;
    withoutCursor.cursorCommands.clear();
    EXPECT_NO_THROW(restoreRecord<SavedState>(saveRecord(withoutCursor), "3D state"));
}

TEST(Saved3DState, ARecordWithoutItsBlobsDoesNotDecode) {
    StateRecord record;
    for (const char* key : {"contexts", "resources", "rings", "mappings"}) record.setRecordArray(key, {});
    record.setUnsignedArray("scanout", {});
    EXPECT_THROW(restoreRecord<SavedState>(record.encode(), "3D state"), EngineError);
}

TEST(Saved3DState, CapturesWhatTheGuestMade) {
    Saving3D saving;
    ASSERT_EQ(saving.driver.answer(contextCreate(4, "desktop", 0x0002)), VirtioGPU::okNoData);
    ASSERT_EQ(saving.driver.answer(create3D(3, 1920, 1080)), VirtioGPU::okNoData);
    ASSERT_EQ(saving.driver.answer(create2D(0, 8, 8)), VirtioGPU::errorInvalidResourceID);  // recorded anyway
    ASSERT_EQ(saving.driver.answer(setScanout(0, 3, 0, 0, 1920, 1080)), VirtioGPU::okNoData);
    std::optional<SavedState> state =
        saving.part().saveRunning((saving.folder / "3d-blobs.bin").string(), 1.0);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->contexts.size(), 1u);
    EXPECT_EQ(state->contexts[0].id, 4u);
    EXPECT_EQ(state->contexts[0].initial, 2u);
    EXPECT_EQ(std::string(state->contexts[0].name.begin(), state->contexts[0].name.end()), "desktop");
    ASSERT_EQ(state->resources.size(), 2u);
    EXPECT_EQ(state->resources[0].id, 0u);
    EXPECT_EQ(state->resources[1].fields.size(), 11u);
    EXPECT_EQ(state->scanout, (std::vector<uint32_t>{259, 3, 0, 0, 1920, 1080}));
    EXPECT_TRUE(state->blobs.empty());
    // No host blobs: the file is still made, empty, for the owner alone.
    struct stat status;
    ASSERT_EQ(stat((saving.folder / "3d-blobs.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(saving.folder / "3d-blobs.bin.partial"));
}

TEST(Saved3DState, BlobImagesTakeWhole16KiBBlocksAndKeepTheirBytes) {
    Saving3D saving;
    const int fd = open((saving.folder / "3d-blobs.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const uint64_t sizes[] = {1, 16384, 100};
    std::optional<VirtioGPU3D::Export> exported;
    sharedRenderer()->performAndWait([&] {
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_EQ(quillon_restore_blob(201 + i, sizes[i], -1, 0, 0), 0);
            void* pointer = nullptr;
            uint64_t size = 0;
            ASSERT_EQ(quillon_map_blob(201 + i, &pointer, &size, nullptr), 0);
            static_cast<uint8_t*>(pointer)[size - 1] = uint8_t(0xA0 + i);
            quillon_unmap_blob(201 + i);
        }
        exported = saving.part().exportBlobs({203, 201, 202, 250}, fd);  // 250 doesn't exist: skipped
        for (uint32_t i = 0; i < 3; ++i) quillon_destroy_resource(201 + i);
    });
    ASSERT_TRUE(exported);
    ASSERT_EQ(exported->blobs.size(), 3u);
    EXPECT_EQ(exported->blobs[0].offset, 0u);
    EXPECT_EQ(exported->blobs[1].offset, 16384u);
    EXPECT_EQ(exported->blobs[2].offset, 32768u);
    EXPECT_EQ(exported->end, 49152u);
    ASSERT_EQ(ftruncate(fd, off_t(exported->end)), 0);
    uint8_t byte = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(pread(fd, &byte, 1, off_t(exported->blobs[i].offset + sizes[i] - 1)), 1);
        EXPECT_EQ(byte, 0xA0 + i);
    }
    close(fd);
    EXPECT_EQ(std::filesystem::file_size(saving.folder / "3d-blobs.bin"), 49152u);
}

TEST(Saved3DState, TheDeviceSavesItsRunning3DDriverOnlyWithIt) {
    Saving3D saving;
    ASSERT_EQ(saving.driver.answer(contextCreate(3, "desktop")), VirtioGPU::okNoData);
    EXPECT_FALSE(saving.gpu.canSave());
    try {
        (void)saving.gpu.saveState();
        ADD_FAILURE() << "saved without its 3D state";
    } catch (const EngineError& error) {
        EXPECT_STREQ(error.what(), "A VM whose 3D driver is running can't be saved");
    }
    EXPECT_FALSE(saving.gpu.saveSession(saving.folder, false));
    ASSERT_TRUE(saving.gpu.saveSession(saving.folder, true));
    const std::vector<uint8_t> record = saving.gpu.saveState();
    EXPECT_TRUE(StateRecord::decode(record, "GPU").has("threeD"));

    GuestRAM ram{4 << 20};
    VirtioGPU restored{ram.memory(), ram.owner(), 1, sharedRenderer()};
    restored.restoreState(record);
    restored.restoreSession(saving.folder);
    EXPECT_TRUE(restored.restoredWith3D);
    EXPECT_TRUE(restored.restartsDesktop);
    sharedRenderer()->performAndWait([&] { EXPECT_TRUE(restored.accelerated()->contexts().count(3)); });
    restored.shutDown3D();

    // A machine without a renderer can't take it back.
    VirtioGPU plain{ram.memory(), ram.owner()};
    plain.restoreState(record);
    EXPECT_THROW(plain.restoreSession(saving.folder), EngineError);
}

// A GPU host whose host-visible region maps anything: what the machine's hypervisor does with BAR 2.
class MappingHost final : public GPUHost {
public:
    struct Mapped {
        void* pointer;
        uint64_t offset, size;
    };
    std::vector<Mapped> mapped;
    std::vector<std::vector<uint8_t>> answers;
    bool uses3D() const override { return true; }
    bool traces() const override { return false; }
    bool hardwareCursor() const override { return true; }
    bool rowsFromTop() const override { return false; }
    int scanoutCount() const override { return 1; }
    std::vector<uint8_t> displayAnswer(std::span<const uint8_t>) override { return std::vector<uint8_t>(24, 0); }
    void showSurface(std::shared_ptr<graphics::SharedSurface>, int) override {}
    void setCursor(std::optional<graphics::Image>, double, double) override {}
    void moveCursor(int, double x, double y) override { cursorAt = {x, y}; }
    uint8_t* hostPointer(uint64_t, uint64_t) override { return nullptr; }
    std::optional<uint64_t> mapIntoGuest(void* pointer, uint64_t offset, uint64_t size) override {
        mapped.push_back({pointer, offset, size});
        return 0x800000000 + offset;
    }
    void unmapFromGuest(uint64_t, uint64_t) override {}
    std::unique_ptr<GPUCommand> nextCommand(int) override { return nullptr; }
    uint64_t now() const override { return 0; }
    void screenContextLost() override { ++restarts; }
    void set3DDesktop(bool) override {}
    std::pair<double, double> cursorAt{-1, -1};
    std::atomic<int> restarts{0};
};

class Command final : public GPUCommand {
public:
    Command(MappingHost& host, int queue, std::vector<uint8_t> request)
        : m_host(host), m_queue(queue), m_request(std::move(request)) {}
    int queue() const override { return m_queue; }
    const std::vector<uint8_t>& request() const override { return m_request; }
    void complete(std::span<const uint8_t> response) override {
        m_host.answers.emplace_back(response.begin(), response.end());
    }

private:
    MappingHost& m_host;
    int m_queue;
    std::vector<uint8_t> m_request;
};

// Runs guest requests on the renderer thread and answers the last response type.
uint32_t run(VirtioGPU3D& part, MappingHost& host, const Request& request, int queue = 0) {
    sharedRenderer()->performAndWait([&] {
        part.handleBatch({std::make_shared<Command>(host, queue, request.bytes())});
    });
    return host.answers.empty() ? 0 : word(host.answers.back(), 0);
}

TEST(Saved3DState, AMappedBlobComesBackWhereItWasWithItsBytes) {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("gpu-restore-" + std::to_string(getpid()));
        Folder() { std::filesystem::create_directories(path); }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder;
    const std::string blobFile = (folder.path / "3d-blobs.bin").string();
    constexpr uint32_t blob = 7, size = 3 * 4096;
    std::optional<SavedState> state;
    {
        MappingHost host;
        auto part = VirtioGPU3D::make(host, sharedRenderer());
        ASSERT_EQ(run(*part, host, contextCreate(2, "wddm", 0x0002)), VirtioGPU::okNoData);
        // The blob's memory is shared memory the render server made; the guest names it.
        sharedRenderer()->performAndWait([] { ASSERT_EQ(quillon_restore_blob(blob, size, -1, 0, 0), 0); });
        run(*part, host, withContext(Request(0x010C).u32(blob).u32(2).u32(1).u32(0).u64(77).u64(size), 2));
        ASSERT_EQ(run(*part, host, Request(0x0208).u32(blob).u32(0).u64(0x10000)), VirtioGPU3D::okMapInfo);
        ASSERT_EQ(host.mapped.size(), 1u);
        EXPECT_EQ(host.mapped[0].size, uint64_t(size));
        auto* bytes = static_cast<uint8_t*>(host.mapped[0].pointer);
        std::memcpy(bytes + 5000, "kept across the save", 20);
        std::memset(bytes + 8192, 0, 4);  // the ring's status word, below
        ASSERT_EQ(run(*part, host, cursor(0x0301, 0, 33, 44), 1), VirtioGPU::okNoData);
        state = part->saveRunning(blobFile, 1.0);
        part->stop();
    }
    ASSERT_TRUE(state);
    ASSERT_EQ(state->blobs.size(), 1u);
    EXPECT_EQ(state->blobs[0].size, uint64_t(size));
    ASSERT_EQ(state->mappings.size(), 1u);
    state->rings = {{2, 1, blob, 0, 4, 8192}};

    MappingHost host;
    auto part = VirtioGPU3D::make(host, sharedRenderer());
    EXPECT_TRUE(part->restoreRunning(*state, blobFile));
    ASSERT_EQ(host.mapped.size(), 1u);
    EXPECT_EQ(host.mapped[0].offset, 0x10000u);
    const auto* back = static_cast<const uint8_t*>(host.mapped[0].pointer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back + 5000), 20), "kept across the save");
    uint32_t status;
    std::memcpy(&status, back + 8192, 4);
    EXPECT_EQ(status, 2u);  // FATAL: the guest sees its ring died
    EXPECT_EQ(host.cursorAt, (std::pair<double, double>{33, 44}));
    EXPECT_TRUE(part->awaitsRedraw());
    EXPECT_TRUE(part->restoredResources().count(blob));
    // The context is lost: a ring fence of it is answered at once.
    Request fenced = withContext(Request(0x0202, 3, 9).u32(blob).u32(0), 2);
    host.answers.clear();
    run(*part, host, fenced);
    EXPECT_EQ(host.answers.size(), 1u);
    part->stop();
}

// A restored desktop with one context, on the virtual clock.
struct RestoredDesktop {
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped{clock};
    MappingHost host;
    std::shared_ptr<VirtioGPU3D> part = VirtioGPU3D::make(host, sharedRenderer());
    RestoredDesktop() {
        SavedState state;
        state.contexts = {{1, 2, {}}};
        state.resources = {{5, 0x0204, 1, {5, 2, 1, 2, 64, 32, 1, 1, 0, 0, 0}}};
        EXPECT_TRUE(part->restoreRunning(state, ""));
    }
    ~RestoredDesktop() { part->stop(); }
    // Moves virtual time on and lets the renderer thread run what it was handed.
    void after(std::chrono::milliseconds time) {
        clock->advance(time);
        sharedRenderer()->performAndWait([] {});
        sharedRenderer()->performAndWait([] {});
    }
    template <class Read> auto read(Read what) {
        decltype(what()) value{};
        sharedRenderer()->performAndWait([&] { value = what(); });
        return value;
    }
};

TEST(RestoredDesktop, IsRestartedThreeSecondsAfterTheHelloUnlessItDrewBySelf) {
    RestoredDesktop desktop;
    EXPECT_TRUE(desktop.read([&] { return desktop.part->awaitsRestart(); }));
    desktop.after(std::chrono::seconds(2));
    desktop.part->guestToolsSaidHello();
    desktop.after(std::chrono::milliseconds(2999));
    EXPECT_EQ(desktop.host.restarts, 0);
    desktop.after(std::chrono::milliseconds(1));
    EXPECT_EQ(desktop.host.restarts, 1);
    EXPECT_TRUE(desktop.read([&] { return desktop.part->restartAsked(); }));
    EXPECT_TRUE(desktop.read([&] { return desktop.part->awaitsRedraw(); }));
    // Nothing new drawn within 5 s: the wait is given up.
    desktop.after(std::chrono::seconds(5));
    EXPECT_FALSE(desktop.read([&] { return desktop.part->awaitsRedraw(); }));
    // The 10 s hello deadline finds the hello seen: nothing more.
    desktop.after(std::chrono::seconds(10));
    EXPECT_EQ(desktop.host.restarts, 1);
}

TEST(RestoredDesktop, ADesktopThatDrawsAgainIsNotRestarted) {
    RestoredDesktop desktop;
    MappingHost& host = desktop.host;
    auto& part = *desktop.part;
    test::VirglStream stream;
    stream.surface(1, 6, formatB8G8R8A8).framebuffer(1).clear(0, 0, 1, 1);
    ASSERT_EQ(run(part, host, contextCreate(2, "new desktop")), VirtioGPU::okNoData);
    ASSERT_EQ(run(part, host, create3D(6, 64, 32)), VirtioGPU::okNoData);
    ASSERT_EQ(run(part, host, attachTo(2, 6)), VirtioGPU::okNoData);
    ASSERT_EQ(run(part, host, submit(2, stream.words)), VirtioGPU::okNoData);
    ASSERT_EQ(run(part, host, setScanout(0, 6, 0, 0, 64, 32)), VirtioGPU::okNoData);
    ASSERT_EQ(run(part, host, flush(6)), VirtioGPU::okNoData);
    EXPECT_FALSE(desktop.read([&] { return part.awaitsRestart(); }));
    EXPECT_FALSE(desktop.read([&] { return part.awaitsRedraw(); }));
    part.guestToolsSaidHello();
    desktop.after(std::chrono::seconds(4));
    EXPECT_EQ(host.restarts, 0);
}

TEST(RestoredDesktop, WithoutAHelloWithinTenSecondsTheScreenShowsWhatIsDrawn) {
    RestoredDesktop desktop;
    desktop.after(std::chrono::milliseconds(9999));
    EXPECT_TRUE(desktop.read([&] { return desktop.part->awaitsRestart(); }));
    desktop.after(std::chrono::milliseconds(1));
    EXPECT_FALSE(desktop.read([&] { return desktop.part->awaitsRestart(); }));
    // A late hello still restarts.
    desktop.part->guestToolsSaidHello();
    desktop.after(std::chrono::seconds(3));
    EXPECT_EQ(desktop.host.restarts, 1);
}

TEST(Saved3DState, AMappingThatCantBeMadeAgainFailsTheRestore) {
    SavedState state;
    state.contexts = {{1, 0, {}}};
    state.mappings = {{5, 0x1001, 4096}};  // not page-aligned
    state.resources = {{5, 0x010C, 1, {5, 2, 1, 0, 0, 0, 4096, 0}}};
    MappingHost host;
    auto part = VirtioGPU3D::make(host, sharedRenderer());
    try {
        part->restoreRunning(state, "/nonexistent");
        ADD_FAILURE() << "restored";
    } catch (const EngineError& error) {
        EXPECT_STREQ(error.what(), "its 3D driver's memory couldn't be mapped where it was (blobs [5])");
    }
    part->stop();
}

}  // namespace
}  // namespace korvane::testing
