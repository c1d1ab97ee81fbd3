#include "hypervisor/gpu/bridge/Quillon.h"
#include "hypervisor/gpu/bridge/tests/VirglStream.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using korvane::test::VirglStream;

struct Recorder {
    std::mutex lock;
    std::vector<uint64_t> globalFences;
    std::vector<std::string> lines;
};

void recordFence(void* cookie, int global, uint32_t, uint32_t, uint64_t fence) {
    auto* recorder = static_cast<Recorder*>(cookie);
    std::lock_guard<std::mutex> hold(recorder->lock);
    if (global) recorder->globalFences.push_back(fence);
}

void recordLine(void* cookie, const char* line) {
    auto* recorder = static_cast<Recorder*>(cookie);
    std::lock_guard<std::mutex> hold(recorder->lock);
    recorder->lines.emplace_back(line);
}

enum class Start { Direct3D, DesktopGL };

class QuillonRenderer : public ::testing::TestWithParam<Start> {
protected:
    void SetUp() override {
        char message[256] = "";
        int result = GetParam() == Start::Direct3D
                         ? quillon_start("/nonexistent/d3d.so", "/nonexistent/server", 0, &m_recorder, recordFence,
                                         recordLine, message, sizeof message)
                         : quillon_start_apple_gl(&m_recorder, recordFence, recordLine, message, sizeof message);
        ASSERT_EQ(result, 0) << message;
    }
    void TearDown() override { quillon_stop(); }

    // A render-target resource attached to a fresh context.
    void makeTarget(uint32_t context, uint32_t resource, uint32_t width, uint32_t height) {
        ASSERT_EQ(quillon_create_context(context, 0, "test", 4), 0);
        ASSERT_EQ(quillon_create_resource(resource, textureTarget2D, formatB8G8R8A8, bindRenderTarget, width, height,
                                          1, 1, 0, 0, 0),
                  0);
        quillon_attach_resource(context, resource);
    }

    static constexpr uint32_t textureTarget2D = 2, formatB8G8R8A8 = 1, bindRenderTarget = 1u << 1;
    Recorder m_recorder;
};

TEST_P(QuillonRenderer, OffersTheOpenGLCapabilitySetsButNotDirect3D) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < quillon_capset_count(); ++i) {
        uint32_t id, version, size;
        quillon_capset_info(i, &id, &version, &size);
        EXPECT_GT(size, 0u);
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
    uint32_t id = 7, version = 7, size = 7;
    quillon_capset_info(quillon_capset_count(), &id, &version, &size);
    EXPECT_EQ(id + version + size, 0u);
    EXPECT_EQ(quillon_start_flags() & 0x800, GetParam() == Start::DesktopGL ? 0x800 : 0);
}

TEST_P(QuillonRenderer, AClearStreamReachesTheResourceAndItsFenceRetires) {
    makeTarget(1, 10, 64, 32);
    VirglStream stream;
    stream.surface(1, 10, formatB8G8R8A8).framebuffer(1).clear(1.0f, 0.5f, 0.0f, 1.0f);
    ASSERT_EQ(quillon_submit(1, stream.words.data(), uint32_t(stream.words.size() * 4)), 0);
    ASSERT_EQ(quillon_create_fence(1, 1), 0);
    for (int i = 0; i < 500; ++i) {
        quillon_poll();
        usleep(2000);
        std::lock_guard<std::mutex> hold(m_recorder.lock);
        if (!m_recorder.globalFences.empty()) break;
    }
    {
        std::lock_guard<std::mutex> hold(m_recorder.lock);
        EXPECT_EQ(m_recorder.globalFences, std::vector<uint64_t>{1});
    }
    std::vector<uint8_t> pixels(64 * 32 * 4, 0xAA);
    ASSERT_EQ(quillon_read_pixels(10, 0, 0, 64, 32, 64 * 4, pixels.data(), pixels.size()), 0);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        SCOPED_TRACE(i);
        ASSERT_EQ(pixels[i + 0], 0x00);  // blue
        ASSERT_NEAR(pixels[i + 1], 0x80, 1);
        ASSERT_EQ(pixels[i + 2], 0xFF);
        ASSERT_EQ(pixels[i + 3], 0xFF);
    }
    quillon_destroy_resource(10);
    quillon_destroy_context(1);
}

// The renderer's own reset ends the thread that signals fences; after ours they still retire.
TEST_P(QuillonRenderer, FencesStillRetireAfterAReset) {
    makeTarget(3, 30, 8, 8);
    quillon_reset();
    ASSERT_EQ(quillon_create_context(3, 0, "again", 5), 0);
    ASSERT_EQ(quillon_create_fence(9, 3), 0);
    bool retired = false;
    for (int i = 0; i < 500 && !retired; ++i) {
        quillon_poll();
        usleep(2000);
        std::lock_guard<std::mutex> hold(m_recorder.lock);
        retired = !m_recorder.globalFences.empty();
    }
    std::lock_guard<std::mutex> hold(m_recorder.lock);
    EXPECT_EQ(m_recorder.globalFences, std::vector<uint64_t>{9});
    quillon_destroy_context(3);
}

TEST_P(QuillonRenderer, BackingTransfersRoundTripThroughTheResource) {
    makeTarget(2, 20, 16, 8);
    std::vector<uint8_t> guest(16 * 8 * 4);
    for (size_t i = 0; i < guest.size(); ++i) guest[i] = uint8_t(i * 7);
    // Two pieces with the split inside a row, as guest pages fall.
    quillon_piece pieces[] = {{guest.data(), 100}, {guest.data() + 100, guest.size() - 100}};
    ASSERT_EQ(quillon_attach_backing(20, pieces, 2), 0);
    ASSERT_EQ(quillon_transfer(20, 2, 1, 0, 16 * 4, 0, 0, 0, 0, 16, 8, 1, 0), 0);
    std::vector<uint8_t> back(guest.size());
    ASSERT_EQ(quillon_read_pixels(20, 0, 0, 16, 8, 16 * 4, back.data(), back.size()), 0);
    EXPECT_EQ(back, guest);
    quillon_detach_backing(20);
    quillon_destroy_resource(20);
    quillon_destroy_context(2);
}

INSTANTIATE_TEST_SUITE_P(Starts, QuillonRenderer, ::testing::Values(Start::Direct3D, Start::DesktopGL),
                         [](const auto& info) { return info.param == Start::Direct3D ? "Direct3D" : "DesktopGL"; });

TEST(QuillonStart, SetsTheServerEnvironmentAndKeepsTheLogSettingsFound) {
    setenv("DXMT_LOG_PATH", "/tmp/mine", 1);
    unsetenv("DXMT_LOG_LEVEL");
    char message[256] = "";
    Recorder recorder;
    ASSERT_EQ(quillon_start("/opt/d3d.so", "/opt/Brisel GPU", 0, &recorder, nullptr, nullptr, message, sizeof message),
              0)
        << message;
    quillon_stop();
    EXPECT_STREQ(getenv("DXMT_LOG_PATH"), "/tmp/mine");
    EXPECT_STREQ(getenv("DXMT_LOG_LEVEL"), "error");
    EXPECT_STREQ(getenv("RENDER_SERVER_EXEC_PATH"), "/opt/Brisel GPU");
    EXPECT_STREQ(getenv("NPT_D3D11_LIBRARY_PATH"), "/opt/d3d.so");
    EXPECT_STRNE(getenv("NPT_D3D12_LIBRARY_PATH"), "/opt/d3d.so");
    ASSERT_EQ(quillon_start("/opt/d3d.so", "/opt/Brisel GPU", 1, &recorder, nullptr, nullptr, message, sizeof message),
              0);
    quillon_stop();
    EXPECT_STREQ(getenv("NPT_D3D12_LIBRARY_PATH"), "/opt/d3d.so");
}

TEST(QuillonServerOutput, PassesOnlyTroubleAndDropsItsPrefix) {
    const struct {
        const char* line;
        int direct3d12;
        const char* logged;  // nullptr: dropped
    } cases[] = {
        {"[worker 3]>: fatal: device lost", 0, "fatal: device lost"},
        {"compile took 3 ms", 0, nullptr},
        {"D3D12CreateDevice failed", 0, nullptr},
        {"D3D12CreateDevice failed", 1, "D3D12CreateDevice failed"},
        {"ring wedged at 12", 0, "ring wedged at 12"},
        {"a>: b>: bad descriptor", 0, "b>: bad descriptor"},
        {"Failed to map", 0, nullptr},  // the words are matched as written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char out[64] = "";
        int passed = quillon_filter_server_line(c.line, c.direct3d12, out, sizeof out);
        EXPECT_EQ(passed, c.logged ? 1 : 0);
        if (c.logged) {
            EXPECT_STREQ(out, c.logged);
        }
    }
}

}  // namespace

namespace {

// A stand-in render server: a child of the test with "--socket-fd", whose children are workers.
TEST(QuillonWorkers, FindsAContextsWorkerUnderTheRenderServer) {
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        const char* program =
            "import subprocess, sys\n"
            "sleeper = 'import time; time.sleep(30)'\n"
            "workers = [subprocess.Popen([sys.executable, '-c', sleeper, '--worker-context-id', c]) for c in ('70', '7')]\n"
            "[w.wait() for w in workers]\n";
        execlp("python3", "python3", "-c", program, "--socket-fd", "3", static_cast<char*>(nullptr));
        _exit(127);
    }
    int found = 0, foundSeventy = 0;
    for (int i = 0; i < 200 && (found == 0 || foundSeventy == 0); ++i) {
        usleep(10000);
        found = quillon_find_worker(7);
        foundSeventy = quillon_find_worker(70);
    }
    EXPECT_NE(found, 0);
    EXPECT_NE(foundSeventy, 0);
    EXPECT_NE(found, foundSeventy);
    EXPECT_EQ(quillon_find_worker(8), 0);
    kill(server, SIGKILL);
    if (found) kill(found, SIGKILL);
    if (foundSeventy) kill(foundSeventy, SIGKILL);
    waitpid(server, nullptr, 0);
}

}  // namespace
