// Command buffers and the two queues on the scripted function: the pool, parking in arrival
// order, buffers that never reach the device, and the synchronous wait against a late answer.
#include "guest/windows/display/tests/QueuesTest.h"

#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST_F(Queues, ThePoolKeepsSmallResponsesInlineAndFreesCallerBlocksWithTheBuffer) {
    open({.features = kGpuFeatures, .queueSizes = {8, 8}});
    EXPECT_EQ(pool.Count(), 16u);
    EXPECT_EQ(pool.GetBuf(97, 24, nullptr), nullptr);
    EXPECT_EQ(pool.Count(), 16u);
    VioGpuVbuf* small = pool.GetBuf(40, 24, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(small->resp_buf), static_cast<uint8_t*>(small->buf) + 40);
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 40, 0x4F495667);
    VioGpuVbuf* large = pool.GetBuf(24, 40, block);
    EXPECT_EQ(large->resp_buf, block);
    pool.FreeBuf(large);  // takes the response block with it
    pool.FreeBuf(large);  // no longer in use: nothing happens
    pool.FreeBuf(small);
    EXPECT_EQ(pool.Count(), 16u);
    close();
}

TEST_F(Queues, AFullRingParksBuffersAndSendsThemInArrivalOrder) {
    // Held answers keep the ring full: four entries take two requests of two descriptors each.
    bool silent = true;
    open({.features = kGpuFeatures,
          .queueSizes = {4, 4},
          .answer = [&silent](int, const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
              if (silent) return std::nullopt;
              std::vector<uint8_t> ok(24, 0);
              ok[0] = 0x00;
              ok[1] = 0x11;
              return ok;
          }});
    Completion done[5];
    for (ULONG i = 0; i < 5; ++i) ASSERT_EQ(control.QueueBuffer(command(0x101 + i, &done[i]), true), 0);
    ASSERT_EQ(fake->requests(0).size(), 2u);
    silent = false;
    std::vector<uint8_t> ok(24, 0);
    ok[1] = 0x11;
    fake->releaseHeld(ok);
    EXPECT_EQ(runCompletions(), 5);
    auto requests = fake->requests(0);
    ASSERT_EQ(requests.size(), 5u);
    for (ULONG i = 0; i < 5; ++i) {
        EXPECT_EQ(typeOf(requests[i]), 0x101 + i);
        EXPECT_EQ(done[i].calls, 1);
        EXPECT_EQ(done[i].responseType, 0x1100u);
    }
    close();
}

TEST_F(Queues, ABufferThatNeverReachesTheDeviceReadsAsAnErrorAndCompletesOnce) {
    open({.features = kGpuFeatures});
    // A response the scatter-gather list cannot carry, in a block full of the allocator's pattern.
    void* big = ExAllocatePoolWithTag(NonPagedPoolNx, 5000, 0x4F495667);
    VioGpuVbuf* vbuf = nullptr;
    control.AllocCmdResp(&vbuf, 24, big, 5000);
    Completion unsent;
    vbuf->complete_cb = &record;
    vbuf->complete_ctx = &unsent;
    vbuf->auto_release = false;
    EXPECT_EQ(control.QueueBuffer(vbuf, true), 0);
    EXPECT_EQ(unsent.calls, 1);
    EXPECT_EQ(unsent.responseType, VIRTIO_GPU_RESP_ERR_UNSPEC);
    EXPECT_EQ(static_cast<uint8_t*>(big)[100], 0);  // no 0xCD left for a reader
    control.ReleaseBuffer(vbuf);

    // A detached queue fails the add; the pool's close later finds the buffer already completed.
    Completion late;
    control.Close();
    VioGpuVbuf* detached = command(0x104, &late);
    detached->auto_release = false;
    EXPECT_EQ(control.QueueBuffer(detached, true), -1);
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(late.responseType, VIRTIO_GPU_RESP_ERR_UNSPEC);
    close();
    EXPECT_EQ(late.calls, 1);
}

TEST_F(Queues, AWaitThatTimesOutLetsTheLateAnswerGiveTheBufferBack) {
    open({.features = kGpuFeatures,
          .answer = [](int, const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
              return std::nullopt;
          }});
    VioGpuVbuf* vbuf = nullptr;
    control.AllocCmd(&vbuf, 24);
    bool answered = true;
    int queued = -2;
    std::thread waiter([&] { answered = control.QueueAndWait(vbuf, &queued); });
    while (clock->pendingTimers() == 0) std::this_thread::sleep_for(1ms);
    clock->advance(10s);
    waiter.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(queued, 0);
    std::vector<uint8_t> ok(24, 0);
    ok[1] = 0x11;
    fake->releaseHeld(ok);
    EXPECT_EQ(runCompletions(), 1);
    EXPECT_EQ(pool.Count(), pool.InitialCount());
    close();
}

TEST_F(Queues, ASynchronousCommandGetsItsAnswer) {
    open({.features = kGpuFeatures});
    VioGpuVbuf* vbuf = nullptr;
    control.AllocCmd(&vbuf, 24);
    bool answered = false;
    int queued = -2;
    std::thread waiter([&] { answered = control.QueueAndWait(vbuf, &queued); });
    while (fake->requests(0).empty()) std::this_thread::sleep_for(1ms);
    while (runCompletions() == 0) std::this_thread::sleep_for(1ms);
    waiter.join();
    EXPECT_TRUE(answered);
    ULONG type;
    std::memcpy(&type, vbuf->resp_buf, 4);
    EXPECT_EQ(type, 0x1100u);
    control.ReleaseBuffer(vbuf);
    close();
}

TEST_F(Queues, CursorCommandsCarryNoResponse) {
    open({.features = kGpuFeatures});
    VioGpuVbuf* vbuf = pool.GetBuf(56, 0, nullptr);
    ULONG type = 0x301;
    std::memcpy(vbuf->buf, &type, 4);
    cursor.QueueCursor(vbuf);
    ASSERT_EQ(fake->requests(1).size(), 1u);
    EXPECT_EQ(fake->requests(1)[0].size(), 56u);
    ULONG length = 1;
    EXPECT_EQ(cursor.DequeueCursor(&length), vbuf);
    EXPECT_EQ(length, 0u);
    cursor.ReleaseBuffer(vbuf);
    close();
}

}  // namespace
