#pragma once
// A fixture for the transport and queues: the scripted virtio-gpu function, the adapter's system
// services over the model's kernel, and the model's checks at the end of every test.
#include "guest/windows/display/VioDevice.h"
#include "platform/windows/FakeVirtioGpu.h"
#include "platform/windows/WindowsKernel.h"

#include <gtest/gtest.h>

#include <memory>

using windowsmodel::FakeVirtioGpu;
using windowsmodel::WindowsKernel;

constexpr ULONG64 bit(int n) { return ULONG64(1) << n; }
constexpr ULONG64 kGpuFeatures = bit(32) | bit(0) | bit(3) | bit(4);

inline FakeVirtioGpu* g_device = nullptr;

// The adapter's services, over the model's kernel and the fake function.
inline const VioPlatformOps kOps = {
    [](ULONG_PTR a) { return READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(a)); },
    [](ULONG_PTR a) { return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(a)); },
    [](ULONG_PTR a) { return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(a)); },
    [](ULONG_PTR a, UCHAR v) { WRITE_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(a), v); },
    [](ULONG_PTR a, USHORT v) { WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(a), v); },
    [](ULONG_PTR a, ULONG v) { WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(a), v); },
    [](void*, SIZE_T size) {
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = 0xFFFFFFFFFF;
        return MmAllocateContiguousMemory(size, highest);
    },
    [](void*, void* p) { MmFreeContiguousMemory(p); },
    [](void*, void* p) { return ULONG64(MmGetPhysicalAddress(p).QuadPart); },
    [](void*, SIZE_T size) { return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, 0x4F495667); },
    [](void*, void* p) { ExFreePoolWithTag(p, 0x4F495667); },
    [](void*, int offset, UCHAR* v) { return g_device->readConfig(ULONG(offset), v, 1) == 1 ? 0 : -1; },
    [](void*, int offset, USHORT* v) { return g_device->readConfig(ULONG(offset), v, 2) == 2 ? 0 : -1; },
    [](void*, int offset, ULONG* v) { return g_device->readConfig(ULONG(offset), v, 4) == 4 ? 0 : -1; },
    [](void*, int bar) { return g_device->barLength(bar); },
    [](void*, int bar, ULONG64 offset, ULONG64 length) -> void* { return g_device->mapBar(bar, offset, length); },
    [](void*, int index) { return USHORT(index + 1); },
    [](void*, ULONG) {},
};

class FakeDeviceTest : public testing::Test {
protected:
    void SetUp() override { WindowsKernel::takeFaults(); }
    void TearDown() override {
        WindowsKernel::checkPoolEmpty();
        EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
        g_device = nullptr;
    }
    void make(FakeVirtioGpu::Script script) {
        fake = std::make_unique<FakeVirtioGpu>(std::move(script));
        g_device = fake.get();
    }
    NTSTATUS start(ULONG64 accept) {
        NTSTATUS status = vio_device_init(&device, &kOps, nullptr, true);
        if (!NT_SUCCESS(status)) return status;
        if (!(vio_get_device_features(&device) & bit(32))) return STATUS_UNSUCCESSFUL;
        status = vio_set_driver_features(&device, accept);
        if (!NT_SUCCESS(status)) return status;
        status = vio_find_queues(&device, queues);
        if (NT_SUCCESS(status)) vio_device_ready(&device);
        return status;
    }
    void stop() {
        vio_device_reset(&device);
        vio_delete_queues(&device);
        vio_device_free_queue_table(&device);
    }

    std::unique_ptr<FakeVirtioGpu> fake;
    VioDevice device{};
    Virtqueue* queues[2] = {};
};

