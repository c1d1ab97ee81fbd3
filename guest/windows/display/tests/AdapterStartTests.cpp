// Starting an adapter on the scripted function through the graphics kernel: the PCI check, the
// features this driver needs, capability sets, outputs, the child devices, and removal.
#include "guest/windows/display/DebugPrint.h"
#include "guest/windows/display/VioGpuAdapter.h"
#include "guest/windows/display/tests/DisplayDriverTest.h"
#include "platform/windows/FakeVirtioGpu.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using windowsmodel::FakeVirtioGpu;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t bit(int n) { return uint64_t(1) << n; }
constexpr uint64_t kGpu = bit(32) | bit(0) | bit(3) | bit(4);

// Capset i is answered with the id in `ids[i]`.
FakeVirtioGpu::Script gpu(uint64_t features, uint32_t scanouts, std::vector<uint32_t> ids = {}) {
    FakeVirtioGpu::Script script;
    script.features = features;
    script.numScanouts = scanouts;
    script.numCapsets = uint32_t(ids.size());
    script.answer = [ids](int, const std::vector<uint8_t>& request) -> std::optional<std::vector<uint8_t>> {
        GpuCtrlHdr hdr;
        std::memcpy(&hdr, request.data(), sizeof hdr);
        if (hdr.type == VIRTIO_GPU_CMD_GET_CAPSET_INFO) {
            GpuGetCapsetInfo ask;
            std::memcpy(&ask, request.data(), sizeof ask);
            GpuRespCapsetInfo info{};
            info.hdr.type = VIRTIO_GPU_RESP_OK_CAPSET_INFO;
            info.capset_id = ask.capset_index < ids.size() ? ids[ask.capset_index] : 0;
            info.capset_max_version = 1;
            info.capset_max_size = 0x100;
            std::vector<uint8_t> bytes(sizeof info);
            std::memcpy(bytes.data(), &info, sizeof info);
            return bytes;
        }
        std::vector<uint8_t> ok(24, 0);
        ok[1] = 0x11;
        return ok;
    };
    return script;
}

class AdapterStart : public DisplayDriverTest {
protected:
    void SetUp() override {
        DisplayDriverTest::SetUp();
        ASSERT_EQ(load(), STATUS_SUCCESS);
        ASSERT_EQ(graphics.addDevice(0, &context), STATUS_SUCCESS);
        adapter = static_cast<VioGpuAdapter*>(context);
        // The interrupt's DPC, until the driver has its own: completes what the device returned.
        dpc = std::thread([this] {
            while (!stopping) {
                {
                    WindowsKernel::AtLevel level(DISPATCH_LEVEL);
                    ULONG length = 0;
                    while (VioGpuVbuf* vbuf = adapter->Control().DequeueBuffer(&length))
                        adapter->Control().CompleteBuffer(vbuf, length);
                }
                std::this_thread::sleep_for(200us);
            }
        });
    }
    void TearDown() override {
        stopping = true;
        dpc.join();
        EXPECT_EQ(graphics.removeDevice(context), STATUS_SUCCESS);
        EXPECT_EQ(graphics.mappedBars(), 0);
        devices.clear();  // the functions outlive the adapter that drove them
        g_VioGpuDebugLevel = 0;
        DisplayDriverTest::TearDown();
    }
    NTSTATUS start(FakeVirtioGpu& device) { return graphics.startDevice(context, device, &views, &children); }
    FakeVirtioGpu& make(FakeVirtioGpu::Script script) {
        devices.push_back(std::make_unique<FakeVirtioGpu>(std::move(script)));
        return *devices.back();
    }

    std::vector<std::unique_ptr<FakeVirtioGpu>> devices;
    PVOID context = nullptr;
    VioGpuAdapter* adapter = nullptr;
    std::thread dpc;
    std::atomic<bool> stopping{false};
    ULONG views = 0, children = 0;
};

TEST_F(AdapterStart, StartNegotiatesTheFeaturesAndListsTheCapsets) {
    FakeVirtioGpu& device = make(gpu(kGpu | bit(1) | bit(2) | bit(24) | bit(29) | bit(34), 1, {1, 2, 0, 64, 7}));
    ASSERT_EQ(start(device), STATUS_SUCCESS);
    EXPECT_TRUE(adapter->IsActive());
    EXPECT_EQ(adapter->AcceptedFeatures(), kGpu | bit(2) | bit(24));  // never EDID, event index, packed
    EXPECT_EQ(device.driverFeatures(), kGpu | bit(2) | bit(24));
    EXPECT_EQ(adapter->CapsetMask(), bit(1) | bit(2) | bit(7));  // ids 0 and 64 are skipped
    EXPECT_EQ(device.status() & VIRTIO_STATUS_DRIVER_OK, VIRTIO_STATUS_DRIVER_OK);
    EXPECT_EQ(views, 1u);
    EXPECT_EQ(children, 1u);
    ULONG bus = 9, slot = 9, function = 9;
    adapter->PciLocation(&bus, &slot, &function);  // the model gave no location: left unset
    EXPECT_EQ(bus + slot + function, 0u);
    EXPECT_EQ(graphics.stopDevice(context), STATUS_SUCCESS);
    EXPECT_FALSE(adapter->IsActive());
    EXPECT_EQ(adapter->Flags() & VIOGPU_STATE_INITIALIZED, VIOGPU_STATE_INITIALIZED);  // virtio stays up
}

TEST_F(AdapterStart, StartWritesTheHardwareInformationAndFailsWhenItCannot) {
    FakeVirtioGpu& device = make(gpu(kGpu, 1));
    ASSERT_EQ(start(device), STATUS_SUCCESS);
    auto key = WindowsKernel::driverKeyOf(graphics.physicalDevice(0));
    EXPECT_EQ(WindowsKernel::registryString(key, u"HardwareInformation.ChipType"), u"QEMU VIRTIO GPU");
    EXPECT_EQ(WindowsKernel::registryString(key, u"HardwareInformation.BiosString"), u"SEABIOS VIRTIO GPU");
    EXPECT_EQ(WindowsKernel::registryDword(key, u"HardwareInformation.MemorySize"), 0u);
    EXPECT_EQ(WindowsKernel::registryDword(key, u"VioGpuAdapterID"), adapter->Id());
    graphics.stopDevice(context);
    WindowsKernel::failRegistryWrites(true);
    WindowsKernel::takeDebugLines();
    EXPECT_EQ(start(device), NTSTATUS(0xC0000022));
    EXPECT_FALSE(adapter->IsActive());
    EXPECT_TRUE(printed(WindowsKernel::takeDebugLines(), "ASSERTION FAILED VioGpuAdapter::StartDevice: RegisterHWInfo failed"));
    WindowsKernel::failRegistryWrites(false);
}

TEST_F(AdapterStart, AHostWithoutThe3DFeaturesIsRefusedNamingTheFirstMissing) {
    g_VioGpuDebugLevel = 2;
    struct Case {
        uint64_t features;
        const char* message;
    };
    Case cases[] = {{bit(32) | bit(3) | bit(4), "because virgl is not enabled"},
                    {bit(32) | bit(0) | bit(4), "because blob resources are not enabled"},
                    {bit(32) | bit(0), "because blob resources are not enabled"},
                    {bit(32) | bit(0) | bit(3), "because context init is not enabled"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeVirtioGpu& device = make(gpu(c.features, 1));
        WindowsKernel::takeDebugLines();
        EXPECT_EQ(start(device), STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(adapter->IsActive());
        EXPECT_TRUE(printed(WindowsKernel::takeDebugLines(), c.message));
        adapter->VioGpuAdapterClose();
        adapter->Pci().ReleaseBarMappings();
    }
}

TEST_F(AdapterStart, ThePciLocationComesFromTheBus) {
    WindowsKernel::setPciLocation(graphics.physicalDevice(0), 0, 5, 1);
    FakeVirtioGpu& device = make(gpu(kGpu, 1));
    ASSERT_EQ(start(device), STATUS_SUCCESS);
    ULONG bus = 9, slot = 9, function = 9;
    adapter->PciLocation(&bus, &slot, &function);
    EXPECT_EQ(bus, 0u);
    EXPECT_EQ(slot, 5u);
    EXPECT_EQ(function, 1u);
}

TEST_F(AdapterStart, AnotherPciFunctionIsRefused) {
    auto script = gpu(kGpu, 1);
    script.deviceId = 0x1041;
    FakeVirtioGpu& device = make(script);
    EXPECT_EQ(start(device), STATUS_NO_MEMORY);
}

TEST_F(AdapterStart, OutputsFollowTheScanoutsBetweenOneAndFour) {
    for (auto [scanouts, outputs] : {std::pair{0u, 1u}, std::pair{2u, 2u}, std::pair{6u, 4u}}) {
        FakeVirtioGpu& device = make(gpu(kGpu, scanouts));
        ASSERT_EQ(start(device), STATUS_SUCCESS);
        EXPECT_EQ(views, outputs);
        EXPECT_EQ(children, outputs);
        adapter->VioGpuAdapterClose();
        adapter->Pci().ReleaseBarMappings();
    }
}

TEST_F(AdapterStart, TheFrameBufferIsBar0OnlyWhenAskedForAndLargeEnough) {
    struct Case {
        bool usePhysical;
        uint64_t bar0;
        bool mapped;
        uint64_t size;
    };
    for (Case c : {Case{true, 64u << 20, true, 64u << 20}, Case{true, 8u << 20, false, 16u << 20},
                   Case{false, 64u << 20, false, 64u << 20}, Case{true, 0, false, 16u << 20}}) {
        SCOPED_TRACE(testing::Message() << c.usePhysical << " " << c.bar0);
        WindowsKernel::setRegistryDword(WindowsKernel::driverKeyOf(graphics.physicalDevice(0)), u"UsePhysicalMemory",
                                        c.usePhysical);
        WindowsKernel::setRegistryDword(WindowsKernel::driverKeyOf(graphics.physicalDevice(0)), u"BriselDirectFlip", 0);
        auto script = gpu(kGpu, 1);
        script.frameBufferLength = c.bar0;
        FakeVirtioGpu& device = make(script);
        ASSERT_EQ(start(device), STATUS_SUCCESS);
        EXPECT_EQ(adapter->FrameBuffer().IsMapped(), c.mapped);
        EXPECT_EQ(adapter->FrameBuffer().Size(), c.size);
        EXPECT_FALSE(adapter->DirectFlip());
        EXPECT_EQ((adapter->Flags() & VIOGPU_STATE_USE_PHYSICAL_MEMORY) != 0, c.usePhysical);
        adapter->VioGpuAdapterClose();
        adapter->Pci().ReleaseBarMappings();
        adapter->Pci() = CPciResources();  // the next function has its own BARs
    }
}

TEST_F(AdapterStart, ChildIdsOfFourOrMoreAreRefusedBeforeAnyPerChildRecord) {
    FakeVirtioGpu& device = make(gpu(kGpu, 2));
    ASSERT_EQ(start(device), STATUS_SUCCESS);
    DXGK_CHILD_STATUS status{StatusConnection, 0, {0}};
    ASSERT_EQ(graphics.queryChildStatus(context, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.HotPlug.Connected, 1);  // child 0 is connected whenever the adapter is active
    for (ULONG child : {4u, 5u, 0xFFFFFFFFu}) {
        status = DXGK_CHILD_STATUS{StatusConnection, child, {0}};
        EXPECT_EQ(graphics.queryChildStatus(context, &status), STATUS_INVALID_PARAMETER);
        DXGK_DEVICE_DESCRIPTOR descriptor{};
        EXPECT_EQ(graphics.queryDeviceDescriptor(context, child, &descriptor), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(adapter->UpdateChildStatus(child, true), STATUS_INVALID_PARAMETER);
    }
    status = DXGK_CHILD_STATUS{StatusRotation, 1, {0}};
    EXPECT_EQ(graphics.queryChildStatus(context, &status), STATUS_NOT_SUPPORTED);

    DXGK_CHILD_DESCRIPTOR relations[3] = {};
    ASSERT_EQ(graphics.queryChildRelations(context, relations, sizeof relations), STATUS_SUCCESS);
    EXPECT_EQ(relations[1].ChildUid, 1u);
    EXPECT_EQ(relations[1].ChildDeviceType, TypeVideoOutput);
    EXPECT_EQ(relations[1].HpdAwareness, HpdAwarenessInterruptible);  // not a VGA function
    EXPECT_EQ(relations[1].ChildCapabilities.InterfaceTechnology, D3DKMDT_VOT_OTHER);
    EXPECT_EQ(relations[2].ChildDeviceType, TypeUninitialized);  // the closing empty entry

    // A status already reported is not reported again.
    EXPECT_EQ(adapter->UpdateChildStatus(1, true), STATUS_SUCCESS);
    EXPECT_EQ(adapter->UpdateChildStatus(1, true), STATUS_SUCCESS);
    ASSERT_EQ(graphics.childStatusReports().size(), 1u);
    EXPECT_EQ(graphics.childStatusReports()[0].ChildUid, 1u);
}

}  // namespace
