// The virtio PCI transport against the scripted virtio-gpu function: capabilities, the status
// handshake, features, the two queues, and a request that goes round the control queue.
#include "guest/windows/display/tests/FakeDeviceTest.h"

#include <cstring>

namespace {

class Transport : public FakeDeviceTest {};

TEST_F(Transport, StartRunsTheHandshakeAndSetsUpBothQueuesWithTheirVectors) {
    make({.features = kGpuFeatures | bit(1) | bit(29), .numScanouts = 2});
    ASSERT_EQ(start(kGpuFeatures), STATUS_SUCCESS);
    EXPECT_EQ(fake->status(), VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_FEATURES_OK |
                                  VIRTIO_STATUS_DRIVER_OK);
    EXPECT_EQ(fake->driverFeatures(), kGpuFeatures);
    EXPECT_FALSE(device.event_index);
    EXPECT_EQ(fake->configVector(), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(fake->queueEnabled(i));
        EXPECT_EQ(fake->queueVector(i), i + 1);
        EXPECT_EQ(fake->queueSize(i), 64);
    }
    ULONG scanouts = 0;
    EXPECT_EQ(vio_read_config_dword(&device, 8, &scanouts), STATUS_SUCCESS);
    EXPECT_EQ(scanouts, 2u);
    EXPECT_FALSE(device.host_memory_present);
    stop();
    EXPECT_EQ(fake->status(), 0);
    EXPECT_EQ(device.queues[0].queue, nullptr);
}

TEST_F(Transport, ARequestGoesRoundTheControlQueue) {
    make({.features = kGpuFeatures});
    ASSERT_EQ(start(kGpuFeatures), STATUS_SUCCESS);
    auto* command = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 48, 0x4F495667));
    ULONG type = 0x100;
    std::memcpy(command, &type, 4);
    VirtioSgElement sg[2] = {{ULONG64(MmGetPhysicalAddress(command).QuadPart), 24},
                             {ULONG64(MmGetPhysicalAddress(command + 24).QuadPart), 24}};
    int token = 0;
    Virtqueue* control = queues[0];
    ASSERT_EQ(control->ops.add(control, sg, 1, 1, &token, nullptr, 0), 0);
    control->ops.kick(control);
    ASSERT_EQ(fake->requests(0).size(), 1u);
    EXPECT_EQ(fake->requests(0)[0].size(), 24u);
    EXPECT_EQ(fake->isr(), 1);
    ULONG length = 0;
    EXPECT_EQ(control->ops.get_used(control, &length), &token);
    EXPECT_EQ(length, 24u);
    ULONG response;
    std::memcpy(&response, command + 24, 4);
    EXPECT_EQ(response, 0x1100u);
    ExFreePoolWithTag(command, 0x4F495667);
    stop();
}

TEST_F(Transport, ANotificationRegionCrossingItsPageIsMappedPerQueue) {
    make({.features = kGpuFeatures, .notifyCrossesPage = true});
    ASSERT_EQ(start(kGpuFeatures), STATUS_SUCCESS);
    EXPECT_EQ(device.notify_base, nullptr);
    uint8_t* block = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 56, 0x4F495667));
    VirtioSgElement sg{ULONG64(MmGetPhysicalAddress(block).QuadPart), 56};
    int token = 0;
    ASSERT_EQ(queues[1]->ops.add(queues[1], &sg, 1, 0, &token, nullptr, 0), 0);
    queues[1]->ops.kick(queues[1]);
    EXPECT_EQ(fake->notifications(1), 1);
    EXPECT_EQ(fake->requests(1).size(), 1u);
    EXPECT_EQ(queues[1]->ops.get_used(queues[1], nullptr), &token);
    ExFreePoolWithTag(block, 0x4F495667);
    stop();
}

TEST_F(Transport, StartFailsAsTheDeviceDemands) {
    struct Case {
        const char* name;
        FakeVirtioGpu::Script script;
        ULONG64 accept;
        NTSTATUS expected;
    };
    Case cases[] = {
        {"no modern layout", {.features = kGpuFeatures, .commonCapability = false}, kGpuFeatures,
         STATUS_DEVICE_NOT_CONNECTED},
        {"no VERSION_1", {.features = bit(0) | bit(3) | bit(4)}, kGpuFeatures, STATUS_UNSUCCESSFUL},
        {"VERSION_1 not accepted", {.features = kGpuFeatures}, bit(0), STATUS_INVALID_PARAMETER},
        {"features refused", {.features = kGpuFeatures, .refuseFeatures = true}, kGpuFeatures,
         STATUS_INVALID_PARAMETER},
        {"control queue absent", {.features = kGpuFeatures, .queueSizes = {0, 64}}, kGpuFeatures, STATUS_NOT_FOUND},
        {"cursor queue of 96", {.features = kGpuFeatures, .queueSizes = {64, 96}}, kGpuFeatures,
         STATUS_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.script);
        EXPECT_EQ(start(c.accept), c.expected);
        if (device.device_ops) stop();
        fake.reset();
    }
}

TEST_F(Transport, TheSharedMemoryCapabilityIsRecorded) {
    make({.features = kGpuFeatures, .sharedMemoryCapability = true});
    ASSERT_EQ(start(kGpuFeatures), STATUS_SUCCESS);
    EXPECT_TRUE(device.host_memory_present);
    EXPECT_EQ(device.host_memory_bar, 4);
    EXPECT_EQ(device.host_memory_offset, 0x1000u);
    EXPECT_EQ(device.host_memory_length, 0x10000000u - 0x1000);
    stop();
}

TEST(BarLookup, FindsTheBarWhoseBaseIsTheAddress) {
    ULONG config[16] = {};
    config[4] = 0xC001;                  // I/O BAR 0 at 0xC000
    config[6] = 0xE0000000;              // 32-bit memory BAR 2
    config[8] = 0x00000004;              // 64-bit memory BAR 4 ...
    config[9] = 0x8;                     // ... at 0x800000000
    EXPECT_EQ(vio_bar_of_address(config, 0xC000), 0);
    EXPECT_EQ(vio_bar_of_address(config, 0xE0000000), 2);
    EXPECT_EQ(vio_bar_of_address(config, 0x800000000), 4);
    EXPECT_EQ(vio_bar_of_address(config, 0x8), -1);  // a high half is no BAR of its own
    EXPECT_EQ(vio_bar_of_address(config, 0x1234), -1);
}

}  // namespace
