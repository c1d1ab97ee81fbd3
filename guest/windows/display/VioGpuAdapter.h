#pragma once
// One adapter per virtio-gpu PCI function: created by AddDevice, handed to the graphics kernel as
// the device context, destroyed by RemoveDevice.
#include "guest/windows/display/PoolObject.h"
#include "guest/windows/display/CPciResources.h"
#include "guest/windows/display/VioGpuIdr.h"
#include "guest/windows/display/VioGpuMemSegment.h"
#include "guest/windows/display/VioGpuQueue.h"

constexpr ULONG64 VIOGPU_ADAPTER_TAG = TypeTag("VIOGADAP");

// State flags.
constexpr ULONG VIOGPU_STATE_ACTIVE = 1u << 0;
constexpr ULONG VIOGPU_STATE_INITIALIZED = 1u << 1;
constexpr ULONG VIOGPU_STATE_VGA = 1u << 3;
constexpr ULONG VIOGPU_STATE_FLEX_RESOLUTION = 1u << 4;
constexpr ULONG VIOGPU_STATE_USE_PHYSICAL_MEMORY = 1u << 5;
constexpr ULONG VIOGPU_STATE_LINE_INTERRUPT_ACK = 1u << 6;

constexpr ULONG VIOGPU_MAX_DISPLAYS = 4;
constexpr ULONG VIOGPU_MAX_CAPSETS = 64;

enum DEVICE_POWER_STATE { PowerDeviceUnspecified = 0, PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3 };

class VioGpuAdapter final : public TypedObject, public PoolObject {
public:
    explicit VioGpuAdapter(PDEVICE_OBJECT physicalDeviceObject);
    ~VioGpuAdapter();
    VioGpuAdapter(const VioGpuAdapter&) = delete;
    VioGpuAdapter& operator=(const VioGpuAdapter&) = delete;

    // The type query every DDI asks before it trusts a context.
    ULONG64 GetType() const override { return VIOGPU_ADAPTER_TAG; }

    // The adapter behind a DDI's context, or null (reported as an assertion) when the context is
    // not an adapter.
    static VioGpuAdapter* FromContext(PVOID context, const char* routine);

    bool IsActive() const { return (m_flags & VIOGPU_STATE_ACTIVE) != 0; }
    ULONG Flags() const { return m_flags; }
    ULONG Id() const { return m_id; }
    PDEVICE_OBJECT PhysicalDeviceObject() const { return m_pdo; }
    DEVICE_POWER_STATE PowerState() const { return m_powerState; }
    bool DirectFlip() const { return m_directFlip != 0; }

    NTSTATUS DispatchIoRequest(ULONG viewIndex, PVOID request);

    NTSTATUS StartDevice(DXGK_START_INFO* startInfo, DXGKRNL_INTERFACE* dxgkInterface, PULONG numberOfViews,
                         PULONG numberOfChildren);
    NTSTATUS StopDevice();
    NTSTATUS VioGpuAdapterInit();
    void VioGpuAdapterClose();
    NTSTATUS QueryChildRelations(DXGK_CHILD_DESCRIPTOR* relations, ULONG size);
    NTSTATUS QueryChildStatus(DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive);
    NTSTATUS QueryDeviceDescriptor(ULONG childUid, DXGK_DEVICE_DESCRIPTOR* descriptor);
    NTSTATUS UpdateChildStatus(ULONG childUid, bool connected);
    // The named event user mode waits on for resolution changes: made on first ask, pulsed on a change.
    void CreateResolutionEvent();
    void NotifyResolutionEvent();

    ULONG64 AcceptedFeatures() const { return m_acceptedFeatures; }
    ULONG64 CapsetMask() const { return m_capsetMask; }
    ULONG Outputs() const { return m_outputs; }
    CtrlQueue& Control() { return m_ctrlQueue; }
    const VioGpuMemSegment& FrameBuffer() const { return m_frameBuffer; }
    void PciLocation(ULONG* bus, ULONG* device, ULONG* function) const {
        *bus = m_busNumber;
        *device = m_deviceNumber;
        *function = m_functionNumber;
    }
    CPciResources& Pci() { return m_pci; }
    DXGKRNL_INTERFACE& Dxgk() { return m_dxgk; }
    VioDevice& Device() { return m_device; }

    // Runs every 400 ms from AddDevice on: expires waits the host never answered.
    static void GateExpiryDpcRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);

private:
    void HWClose();
    NTSTATUS HWInit();
    void GetRegisterInfo();
    NTSTATUS ReadRegistryDWORD(HANDLE key, const WCHAR* name, ULONG* value);
    NTSTATUS WriteRegistryDWORD(HANDLE key, const WCHAR* name, ULONG value);
    NTSTATUS WriteRegistryString(HANDLE key, const WCHAR* name, const char* text);
    NTSTATUS SetRegisterInfo();
    void GetPCIInfo();
    bool CheckHardware();

    struct Capset {
        ULONG maxVersion, maxSize, id;
    };

    DXGKRNL_INTERFACE m_dxgk;
    DXGK_DEVICE_INFO m_deviceInfo;
    LUID m_luid;
    CPciResources m_pci;
    VioDevice m_device;
    CtrlQueue m_ctrlQueue;
    CrsrQueue m_crsrQueue;
    VioGpuBuf m_buffers;
    VioGpuMemSegment m_frameBuffer;
    ULONG64 m_offeredFeatures;
    ULONG64 m_acceptedFeatures;
    ULONG m_numScanouts;
    ULONG m_numCapsets;
    Capset m_capsets[VIOGPU_MAX_CAPSETS];
    ULONG64 m_capsetMask;
    ULONG m_outputs;
    UCHAR m_childConnected[VIOGPU_MAX_DISPLAYS];
    ULONG m_busNumber, m_deviceNumber, m_functionNumber;
    PKEVENT m_resolutionEvent;
    HANDLE m_resolutionEventHandle;

    VioGpuIdr m_resourceIdr;
    VioGpuIdr m_contextIdr;
    ULONG m_id;
    DEVICE_POWER_STATE m_powerState;
    ULONG m_flags;
    BOOLEAN m_directFlip;
    PDEVICE_OBJECT m_pdo;
    KTIMER m_gateTimer;
    KDPC m_gateDpc;
};

// The driver-wide adapter counter: each new adapter takes its id from it.
extern "C" ULONG g_VioGpuAdapterCount;
