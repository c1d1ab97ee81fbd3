// Loading the display driver, its entry-point table and debug output, and adding and removing
// adapters with the bus driver's PnP hook.
#include "guest/windows/display/VioGpuAdapter.h"
#include "guest/windows/display/tests/DisplayDriverTest.h"

#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace {

// A handle of another kind, as the graphics kernel might pass by mistake.
struct OtherObject final : TypedObject {
    ULONG64 GetType() const override { return TypeTag("VIOGDEVI"); }
};

class DriverEntry : public DisplayDriverTest {};

TEST_F(DriverEntry, RegistersAWddm22TableWithTheRoutinesItHas) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    const auto& ddis = graphics.ddis();
    EXPECT_EQ(ddis.Version, 0x700Au);
    EXPECT_EQ(ddis.DxgkDdiAddDevice, &GuestGpu3DAddDevice);
    EXPECT_EQ(ddis.DxgkDdiRemoveDevice, &GuestGpu3DRemoveDevice);
    EXPECT_EQ(ddis.DxgkDdiDispatchIoRequest, &GuestGpu3DDispatchIoRequest);
    EXPECT_EQ(ddis.DxgkDdiUnload, &GuestGpu3DUnload);
    EXPECT_EQ(ddis.DxgkDdiNotifyAcpiEvent, nullptr);
    EXPECT_EQ(ddis.DxgkDdiSetPalette, nullptr);
}

TEST_F(DriverEntry, TheDebugLevelComesFromTheParametersKeyAndGatesEveryLineButAssertions) {
    struct Case {
        bool present;
        uint32_t level;
        bool tracesEntry;  // level 5 lines
    };
    for (Case c : {Case{false, 0, false}, Case{true, 0, false}, Case{true, 4, false}, Case{true, 5, true}}) {
        SCOPED_TRACE(testing::Message() << "present " << c.present << " level " << c.level);
        WindowsKernel::clearRegistry();
        if (c.present) setDebugLevel(c.level);
        ASSERT_EQ(load(), STATUS_SUCCESS);
        PVOID context = nullptr;
        ASSERT_EQ(graphics.addDevice(0, &context), STATUS_SUCCESS);
        // A context that is no adapter is reported whatever the level.
        OtherObject notAnAdapter;
        EXPECT_EQ(graphics.removeDevice(static_cast<TypedObject*>(&notAnAdapter)), STATUS_SUCCESS);
        EXPECT_EQ(graphics.removeDevice(nullptr), STATUS_SUCCESS);
        EXPECT_EQ(graphics.removeDevice(context), STATUS_SUCCESS);
        auto lines = WindowsKernel::takeDebugLines();
        EXPECT_EQ(printed(lines, "<--- DriverEntry"), c.tracesEntry);
        EXPECT_EQ(printed(lines, "---> GuestGpu3DAddDevice"), c.tracesEntry);
        EXPECT_EQ(printed(lines, "<--- GuestGpu3DRemoveDevice"), c.present && c.level >= 1);
        EXPECT_TRUE(printed(lines, "ASSERTION FAILED GuestGpu3DRemoveDevice: pAdapter != 0"));
    }
}

TEST_F(DriverEntry, AddDeviceRefusesMissingArguments) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PVOID context = nullptr;
    EXPECT_EQ(GuestGpu3DAddDevice(nullptr, &context), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GuestGpu3DAddDevice(graphics.physicalDevice(0), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WindowsKernel::poolBlocksInUse(), 0u);
}

TEST_F(DriverEntry, AdaptersTakeIdsInAddOrderAndNeverReuseThem) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PVOID first = nullptr, second = nullptr, third = nullptr;
    ASSERT_EQ(graphics.addDevice(0, &first), STATUS_SUCCESS);
    ASSERT_EQ(graphics.addDevice(1, &second), STATUS_SUCCESS);
    ULONG firstId = static_cast<VioGpuAdapter*>(first)->Id();
    EXPECT_EQ(static_cast<VioGpuAdapter*>(second)->Id(), firstId + 1);
    EXPECT_EQ(static_cast<VioGpuAdapter*>(first)->GetType(), 0x50414441474F4956ull);  // "VIOGADAP"
    EXPECT_EQ(static_cast<VioGpuAdapter*>(first)->Flags(), 0u);
    EXPECT_EQ(static_cast<VioGpuAdapter*>(first)->PowerState(), PowerDeviceD0);
    EXPECT_TRUE(static_cast<VioGpuAdapter*>(first)->DirectFlip());
    ASSERT_EQ(graphics.removeDevice(second), STATUS_SUCCESS);
    ASSERT_EQ(graphics.addDevice(1, &third), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<VioGpuAdapter*>(third)->Id(), firstId + 2);
    EXPECT_EQ(graphics.removeDevice(first), STATUS_SUCCESS);
    EXPECT_EQ(graphics.removeDevice(third), STATUS_SUCCESS);
    EXPECT_EQ(WindowsKernel::poolBlocksInUse(), 0u);
}

TEST_F(DriverEntry, EachAdapterRunsAPeriodicTimerEvery400MsUntilRemoved) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PVOID context = nullptr;
    ASSERT_EQ(graphics.addDevice(0, &context), STATUS_SUCCESS);
    clock->advance(399ms);
    EXPECT_EQ(WindowsKernel::queuedDpcs(), 0u);
    clock->advance(1ms);
    EXPECT_EQ(WindowsKernel::runQueuedDpcs(), 1u);
    clock->advance(400ms);
    EXPECT_EQ(WindowsKernel::runQueuedDpcs(), 1u);
    ASSERT_EQ(graphics.removeDevice(context), STATUS_SUCCESS);
    clock->advance(2s);
    EXPECT_EQ(WindowsKernel::queuedDpcs(), 0u);
}

TEST_F(DriverEntry, ANotActiveAdapterRefusesIoRequests) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PVOID context = nullptr;
    ASSERT_EQ(graphics.addDevice(0, &context), STATUS_SUCCESS);
    EXPECT_EQ(GuestGpu3DDispatchIoRequest(context, 0, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(printed(WindowsKernel::takeDebugLines(), "is being called when not active!"));
    EXPECT_EQ(GuestGpu3DDispatchIoRequest(nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(graphics.removeDevice(context), STATUS_SUCCESS);
}

TEST_F(DriverEntry, ThePnpHookIsInstalledOncePerDriverAndServesTheLastAdapter) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PDRIVER_OBJECT bus = graphics.busDriver();
    PVOID first = nullptr, second = nullptr;
    ASSERT_EQ(graphics.addDevice(0, &first), STATUS_SUCCESS);
    EXPECT_EQ(bus->MajorFunction[IRP_MJ_PNP], &PnpDispatchHook);
    ASSERT_EQ(graphics.addDevice(1, &second), STATUS_SUCCESS);
    EXPECT_EQ(g_VioGpuPatchedPdo, graphics.physicalDevice(1));
    EXPECT_EQ(g_VioGpuSavedPnpDispatch, &windowsmodel::GraphicsKernel::busPnpDispatch);
    // Requests still reach the bus driver through the hook.
    EXPECT_EQ(bus->MajorFunction[IRP_MJ_PNP](graphics.physicalDevice(0), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(graphics.busPnpRequests(), 1);
    // The patch is the driver's: removing either adapter removes it.
    ASSERT_EQ(graphics.removeDevice(first), STATUS_SUCCESS);
    EXPECT_EQ(bus->MajorFunction[IRP_MJ_PNP], &windowsmodel::GraphicsKernel::busPnpDispatch);
    EXPECT_EQ(g_VioGpuPatchedPdo, nullptr);
    ASSERT_EQ(graphics.removeDevice(second), STATUS_SUCCESS);
}

TEST_F(DriverEntry, TheResolutionEventIsNamedAfterTheAdapterAndReleasedWithIt) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PVOID context = nullptr;
    ASSERT_EQ(graphics.addDevice(0, &context), STATUS_SUCCESS);
    auto* adapter = static_cast<VioGpuAdapter*>(context);
    adapter->NotifyResolutionEvent();  // nothing to pulse yet
    std::u16string name = u"\\BaseNamedObjects\\VioGpuResolutionEvent";
    for (char c : std::to_string(adapter->Id())) name += char16_t(c);
    EXPECT_EQ(WindowsKernel::namedEvent(name), nullptr);
    adapter->CreateResolutionEvent();
    adapter->CreateResolutionEvent();  // made once
    KEVENT* event = WindowsKernel::namedEvent(name);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(KeReadStateEvent(event), 0);
    EXPECT_EQ(WindowsKernel::namedEventUsers(name), 2);  // the driver's handle and reference
    adapter->NotifyResolutionEvent();
    EXPECT_EQ(KeReadStateEvent(event), 0);  // a pulse: set for waiters, then clear again
    ASSERT_EQ(graphics.removeDevice(context), STATUS_SUCCESS);
    EXPECT_EQ(WindowsKernel::namedEvent(name), nullptr);
}

NTSTATUS otherDriversHook(PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }

TEST_F(DriverEntry, AHookReplacedByAnotherDriverIsLeftAlone) {
    setDebugLevel(2);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PDRIVER_OBJECT bus = graphics.busDriver();
    PVOID context = nullptr;
    ASSERT_EQ(graphics.addDevice(0, &context), STATUS_SUCCESS);
    bus->MajorFunction[IRP_MJ_PNP] = &otherDriversHook;
    ASSERT_EQ(graphics.removeDevice(context), STATUS_SUCCESS);
    EXPECT_EQ(bus->MajorFunction[IRP_MJ_PNP], &otherDriversHook);
    EXPECT_EQ(g_VioGpuSavedPnpDispatch, &windowsmodel::GraphicsKernel::busPnpDispatch);
    EXPECT_TRUE(printed(WindowsKernel::takeDebugLines(), "IRP_MJ_PNP was re-patched by another driver"));
    // Put the bus back for the next test: the driver's globals outlive a test.
    g_VioGpuSavedPnpDispatch = nullptr;
    g_VioGpuPatchedPdo = nullptr;
}

}  // namespace
