#pragma once
// The control and cursor queues bound to the scripted function, with the DPC's completion loop.
#include "guest/windows/display/VioGpuQueue.h"
#include "guest/windows/display/tests/FakeDeviceTest.h"
#include "platform/dispatch/VirtualClock.h"

#include <cstring>
#include <vector>

struct Completion {
    int calls = 0;
    ULONG responseType = 0;
};
inline void record(void* context, void*, void* response) {
    auto* c = static_cast<Completion*>(context);
    ++c->calls;
    if (response) std::memcpy(&c->responseType, response, 4);
}

class Queues : public FakeDeviceTest {
protected:
    void open(FakeVirtioGpu::Script script) {
        make(std::move(script));
        ASSERT_EQ(start(kGpuFeatures), STATUS_SUCCESS);
        ASSERT_TRUE(control.Init(&device, queues[0], 0));
        ASSERT_TRUE(cursor.Init(&device, queues[1], 1));
        ASSERT_TRUE(pool.Init(control.QueryAllocation() + cursor.QueryAllocation()));
        control.SetBuffers(&pool);
        cursor.SetBuffers(&pool);
    }
    void close() {
        control.Close();
        cursor.Close();
        stop();
        pool.Close();
    }
    VioGpuVbuf* command(ULONG type, Completion* completion) {
        VioGpuVbuf* vbuf = nullptr;
        void* body = control.AllocCmd(&vbuf, 24);
        std::memcpy(body, &type, 4);
        vbuf->complete_cb = &record;
        vbuf->complete_ctx = completion;
        return vbuf;
    }
    // What the DPC does: every returned buffer completed.
    int runCompletions() {
        WindowsKernel::AtLevel dpc(DISPATCH_LEVEL);
        int completed = 0;
        ULONG length = 0;
        while (VioGpuVbuf* vbuf = control.DequeueBuffer(&length)) {
            control.CompleteBuffer(vbuf, length);
            ++completed;
        }
        return completed;
    }
    static ULONG typeOf(const std::vector<uint8_t>& request) {
        ULONG type;
        std::memcpy(&type, request.data(), 4);
        return type;
    }

    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
    VioGpuBuf pool;
    CtrlQueue control;
    CrsrQueue cursor;
};

