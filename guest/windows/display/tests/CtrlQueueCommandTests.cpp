// Control commands on the wire, and what the driver makes of the device's answers.
#include "guest/windows/display/DebugPrint.h"
#include "guest/windows/display/VioGpuIdr.h"
#include "guest/windows/display/tests/QueuesTest.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> answer(ULONG type, size_t size = 24) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &type, 4);
    return bytes;
}

template <class T>
T as(const std::vector<uint8_t>& bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    return value;
}

class Commands : public Queues {
protected:
    // The interrupt's DPC, running beside a thread that waits for an answer.
    void startCompletions() {
        completing = std::thread([this] {
            while (!stopCompletions) {
                runCompletions();
                std::this_thread::sleep_for(200us);
            }
        });
    }
    void TearDown() override {
        stopCompletions = true;
        if (completing.joinable()) completing.join();
        g_VioGpuDebugLevel = 0;
        Queues::TearDown();
    }
    std::thread completing;
    std::atomic<bool> stopCompletions{false};
};

TEST_F(Commands, Submit3DCarriesItsFenceRingAndStream) {
    open({.features = kGpuFeatures});
    struct Case {
        bool ring;
        UCHAR index;
        ULONG flags;
    };
    ULONG64 fence = 0;
    for (Case c : {Case{true, 3, 3}, Case{false, 0, 1}}) {
        auto* stream = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x4F495667));
        std::memset(stream, 0xAB, 8);
        ASSERT_TRUE(control.SubmitCommand(stream, 8, 5, c.ring, c.index, nullptr, nullptr, true));
        auto request = fake->requests(0).back();
        ASSERT_EQ(request.size(), 32u + 8);
        auto submit = as<GpuCmdSubmit>(request);
        EXPECT_EQ(submit.hdr.type, VIRTIO_GPU_CMD_SUBMIT_3D);
        EXPECT_EQ(submit.hdr.flags, c.flags);
        EXPECT_EQ(submit.hdr.ring_idx, c.index);
        EXPECT_EQ(submit.hdr.ctx_id, 5u);
        EXPECT_EQ(submit.hdr.fence_id, ++fence);
        EXPECT_EQ(submit.size, 8u);
        EXPECT_EQ(request[32], 0xAB);
    }
    // A bare host fence: no stream at all.
    ASSERT_TRUE(control.SubmitCommand(nullptr, 0, 5, true, 1, nullptr, nullptr, true));
    EXPECT_EQ(fake->requests(0).back().size(), 32u);
    EXPECT_EQ(runCompletions(), 3);
    close();
}

TEST_F(Commands, EdidAnswersAreCappedAt512BytesAndShortOnesRefused) {
    ULONG claimed = 0;
    ULONG type = VIRTIO_GPU_RESP_OK_EDID;
    open({.features = kGpuFeatures,
          .answer = [&](int, const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
              auto bytes = answer(type, sizeof(GpuRespEdid));
              std::memcpy(bytes.data() + 24, &claimed, 4);
              for (size_t i = 32; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
              return bytes;
          }});
    startCompletions();
    struct Case {
        ULONG claimed;
        ULONG type;
        bool ok;
        ULONG size;
    };
    for (Case c : {Case{2048, VIRTIO_GPU_RESP_OK_EDID, true, 512}, Case{256, VIRTIO_GPU_RESP_OK_EDID, true, 256},
                   Case{100, VIRTIO_GPU_RESP_OK_EDID, false, 0}, Case{256, 0x1200, false, 0}}) {
        SCOPED_TRACE(c.claimed);
        claimed = c.claimed;
        type = c.type;
        VioGpuVbuf* vbuf = nullptr;
        ASSERT_TRUE(control.AskEdidInfo(1, &vbuf));
        UCHAR edid[VIOGPU_EDID_BLOCK];
        std::memset(edid, 0xEE, sizeof edid);
        ULONG size = 0;
        EXPECT_EQ(control.GetEdidInfo(vbuf, 1, edid, &size), c.ok);
        if (c.ok) {
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(edid[0], 32);
            EXPECT_EQ(edid[size - 1], uint8_t(32 + size - 1));
            if (size < VIOGPU_EDID_BLOCK) {
                EXPECT_EQ(edid[size], 0);
            }
        }
        EXPECT_EQ(as<GpuGetEdid>(fake->requests(0).back()).scanout, 1u);
        control.ReleaseBuffer(vbuf);
    }
    stopCompletions = true;
    completing.join();
    close();
}

TEST_F(Commands, DisplayInformationAndCapsetsComeBackFromTheDevice) {
    open({.features = kGpuFeatures,
          .answer = [](int, const std::vector<uint8_t>& request) -> std::optional<std::vector<uint8_t>> {
              ULONG type = as<GpuCtrlHdr>(request).type;
              if (type == VIRTIO_GPU_CMD_GET_DISPLAY_INFO) {
                  GpuRespDisplayInfo info{};
                  info.hdr.type = VIRTIO_GPU_RESP_OK_DISPLAY_INFO;
                  info.pmodes[0] = GpuDisplayOne{{0, 0, 1280, 800}, 1, 0};
                  std::vector<uint8_t> bytes(sizeof info);
                  std::memcpy(bytes.data(), &info, sizeof info);
                  return bytes;
              }
              if (type == VIRTIO_GPU_CMD_GET_CAPSET_INFO) {
                  GpuRespCapsetInfo info{};
                  info.hdr.type = VIRTIO_GPU_RESP_OK_CAPSET_INFO;
                  info.capset_id = as<GpuGetCapsetInfo>(request).capset_index + 1;
                  info.capset_max_version = 2;
                  info.capset_max_size = 0x300;
                  std::vector<uint8_t> bytes(sizeof info);
                  std::memcpy(bytes.data(), &info, sizeof info);
                  return bytes;
              }
              return answer(VIRTIO_GPU_RESP_OK_NODATA);
          }});
    startCompletions();
    VioGpuVbuf* vbuf = nullptr;
    ASSERT_TRUE(control.AskDisplayInfo(&vbuf));
    ULONG width = 0, height = 0;
    EXPECT_TRUE(control.GetDisplayInfo(vbuf, 0, &width, &height));
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 800u);
    EXPECT_FALSE(control.GetDisplayInfo(vbuf, 1, &width, &height));
    control.ReleaseBuffer(vbuf);
    ULONG id = 0, version = 0, size = 0;
    ASSERT_TRUE(control.AskCapsetInfo(1, &id, &version, &size));
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(size, 0x300u);
    stopCompletions = true;
    completing.join();
    close();
}

TEST_F(Commands, ARefusedBlobReportsFailureWithItsIds) {
    open({.features = kGpuFeatures,
          .answer = [](int, const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
              return answer(0x1205);
          }});
    g_VioGpuDebugLevel = 1;
    WindowsKernel::takeDebugLines();
    startCompletions();
    EXPECT_FALSE(control.CreateResourceBlob(7, 3, VioGpuBlobDesc{2, 2, 9}, 0x10000));
    auto blob = as<GpuResourceCreateBlob>(fake->requests(0).back());
    EXPECT_EQ(blob.hdr.ctx_id, 3u);
    EXPECT_EQ(blob.hdr.flags, VIRTIO_GPU_FLAG_FENCE);
    EXPECT_EQ(blob.blob_id, 9u);
    EXPECT_EQ(blob.size, 0x10000u);
    stopCompletions = true;
    completing.join();
    bool printed = false;
    for (auto& line : WindowsKernel::takeDebugLines())
        printed |= line.find("!!!!! Command 10c (create blob) for res_id=7 blob_id=9 flags=2 failed: 1205") !=
                   std::string::npos;
    EXPECT_TRUE(printed);
    close();
}

TEST_F(Commands, BackingEntriesTravelAsDataAndAnUnrefRetiresItsId) {
    open({.features = kGpuFeatures});
    g_VioGpuDebugLevel = 5;
    WindowsKernel::takeDebugLines();
    auto* entries = static_cast<GpuMemEntry*>(ExAllocatePoolWithTag(NonPagedPoolNx, 2 * sizeof(GpuMemEntry), 0x4F495667));
    entries[0] = GpuMemEntry{0x1000, 4096, 0};
    entries[1] = GpuMemEntry{0x3000, 4096, 0};
    control.AttachBacking(4, entries, 2);
    auto request = fake->requests(0).back();
    ASSERT_EQ(request.size(), 32u + 32);
    EXPECT_EQ(as<GpuResourceAttachBacking>(request).nr_entries, 2u);
    VioGpuIdr ids;
    control.DestroyResource(4, &ids);
    EXPECT_EQ(runCompletions(), 2);
    bool retired = false;
    for (auto& line : WindowsKernel::takeDebugLines()) retired |= line.find("id = 4 (retired)") != std::string::npos;
    EXPECT_TRUE(retired);
    close();
}

}  // namespace
