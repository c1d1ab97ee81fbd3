#include "guest/windows/display/VioGpuAdapter.h"

#include "guest/windows/display/DebugPrint.h"

extern "C" {
ULONG g_VioGpuAdapterCount = 0;
}

namespace {
constexpr LONG kGateExpiryPeriodMs = 400;
}  // namespace

VioGpuAdapter::VioGpuAdapter(PDEVICE_OBJECT physicalDeviceObject)
    : m_id(g_VioGpuAdapterCount++),
      m_powerState(PowerDeviceD0),
      m_flags(0),
      m_directFlip(1),
      m_pdo(physicalDeviceObject) {
    VIOGPU_LOG(5, "---> %s\n", "VioGpuAdapter::VioGpuAdapter");
    m_offeredFeatures = m_acceptedFeatures = m_capsetMask = 0;
    m_numScanouts = m_numCapsets = m_outputs = 0;
    m_busNumber = m_deviceNumber = m_functionNumber = 0;
    m_resolutionEvent = nullptr;
    m_resolutionEventHandle = nullptr;
    __builtin_memset(&m_dxgk, 0, sizeof m_dxgk);
    __builtin_memset(&m_deviceInfo, 0, sizeof m_deviceInfo);
    __builtin_memset(&m_device, 0, sizeof m_device);
    __builtin_memset(m_capsets, 0, sizeof m_capsets);
    __builtin_memset(m_childConnected, 0, sizeof m_childConnected);
    m_luid = LUID{0, 0};
    KeInitializeTimer(&m_gateTimer);
    KeInitializeDpc(&m_gateDpc, &VioGpuAdapter::GateExpiryDpcRoutine, this);
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(kGateExpiryPeriodMs) * 10000;
    KeSetTimerEx(&m_gateTimer, due, kGateExpiryPeriodMs, &m_gateDpc);
    VIOGPU_LOG(5, "<--- %s\n", "VioGpuAdapter::VioGpuAdapter");
}

VioGpuAdapter::~VioGpuAdapter() {
    VIOGPU_LOG(5, "<--- %s\n", "VioGpuAdapter::~VioGpuAdapter");
    if (m_resolutionEventHandle) ZwClose(m_resolutionEventHandle);
    if (m_resolutionEvent) ObDereferenceObject(m_resolutionEvent);
    KeCancelTimer(&m_gateTimer);
    KeFlushQueuedDpcs();
    VioGpuAdapterClose();
    HWClose();
    m_buffers.Close();
    m_crsrQueue.Close();
    if (m_dxgk.DeviceHandle) m_pci.ReleaseBarMappings();
    m_frameBuffer.Close();
    m_ctrlQueue.Close();
    m_resourceIdr.Close();
    m_contextIdr.Close();
}

void VioGpuAdapter::HWClose() {
    VIOGPU_LOG(4, "---> %s\n", "VioGpuAdapter::HWClose");
    m_flags &= ~VIOGPU_STATE_INITIALIZED;
    m_frameBuffer.Close();
    VIOGPU_LOG(4, "<--- %s\n", "VioGpuAdapter::HWClose");
}

VioGpuAdapter* VioGpuAdapter::FromContext(PVOID context, const char* routine) {
    auto* object = static_cast<TypedObject*>(context);
    if (!object || object->GetType() != VIOGPU_ADAPTER_TAG) {
        VioGpuAssertion(routine, "pAdapter != 0");
        return nullptr;
    }
    return static_cast<VioGpuAdapter*>(object);
}

NTSTATUS VioGpuAdapter::DispatchIoRequest(ULONG, PVOID) {
    if (!IsActive()) {
        DbgPrintEx(DPFLTR_DEFAULT_ID, 0, "ASSERTION FAILED %s: VioGpuAdapter (0x%I64x) is being called when not active!",
                   "VioGpuAdapter::DispatchIoRequest", ULONG64(ULONG_PTR(this)));
        return STATUS_UNSUCCESSFUL;
    }
    VIOGPU_LOG(5, "<--> %s\n", "VioGpuAdapter::DispatchIoRequest");
    return STATUS_NOT_SUPPORTED;
}

void VioGpuAdapter::GateExpiryDpcRoutine(PKDPC, PVOID, PVOID, PVOID) {
    // Nothing waits on the host yet: parked waiters arrive with gates and present tokens.
}

void VioGpuAdapter::CreateResolutionEvent() {
    if (m_resolutionEvent && m_resolutionEventHandle) return;
    // "\BaseNamedObjects\VioGpuResolutionEvent" followed by the adapter id in decimal.
    static const WCHAR kPrefix[] = u"\\BaseNamedObjects\\VioGpuResolutionEvent";
    WCHAR name[64];
    USHORT length = 0;
    for (; kPrefix[length]; ++length) name[length] = kPrefix[length];
    WCHAR digits[10];
    int count = 0;
    ULONG id = m_id;
    do {
        digits[count++] = WCHAR(u'0' + id % 10);
        id /= 10;
    } while (id && count < 10);
    while (count) name[length++] = digits[--count];
    name[length] = 0;
    UNICODE_STRING eventName{USHORT(length * sizeof(WCHAR)), USHORT((length + 1) * sizeof(WCHAR)), name};
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&eventName, &handle);
    if (!event) {
        VIOGPU_LOG(1, "<--> %s\n", "VioGpuAdapter::CreateResolutionEvent");
        return;
    }
    KeClearEvent(event);
    ObReferenceObject(event);
    if (m_resolutionEventHandle) ZwClose(m_resolutionEventHandle);
    if (m_resolutionEvent) ObDereferenceObject(m_resolutionEvent);
    m_resolutionEvent = event;
    m_resolutionEventHandle = handle;
}

void VioGpuAdapter::NotifyResolutionEvent() {
    if (!m_resolutionEvent) return;
    VIOGPU_LOG(2, "NotifyResolutionEvent\n");
    KeSetEvent(m_resolutionEvent, 0, 0);
    KeClearEvent(m_resolutionEvent);
}
