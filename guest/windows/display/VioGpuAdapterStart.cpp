// Bringing an adapter from created to active and back: the PCI function check, virtio set-up with
// the features this driver needs, capability sets, the frame-buffer segment, and the child devices.
#include "guest/windows/display/DebugPrint.h"
#include "guest/windows/display/VioGpuAdapter.h"

namespace {

constexpr ULONG64 bit(int n) { return ULONG64(1) << n; }
// virtio-gpu feature bits. EDID (1) is never accepted: EDIDs are asked for when the device merely offers it.
constexpr int kVirgl = 0, kResourceUuid = 2, kResourceBlob = 3, kContextInit = 4;
constexpr int kAcceptOrder[] = {32, 33, kContextInit, kResourceUuid, kVirgl, kResourceBlob, 23, 24, 25};
constexpr ULONG64 kMinimumFrameBuffer = 0x1000000;

VioGpuAdapter* From(void* context) { return static_cast<VioGpuAdapter*>(context); }

// The adapter's system services for the transport. Every register here is memory-mapped; the
// barrier orders each access against the ring writes.
const VioPlatformOps kPlatformOps = {
    [](ULONG_PTR a) { KeMemoryBarrier(); return READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(a)); },
    [](ULONG_PTR a) { KeMemoryBarrier(); return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(a)); },
    [](ULONG_PTR a) { KeMemoryBarrier(); return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(a)); },
    [](ULONG_PTR a, UCHAR v) { KeMemoryBarrier(); WRITE_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(a), v); },
    [](ULONG_PTR a, USHORT v) { KeMemoryBarrier(); WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(a), v); },
    [](ULONG_PTR a, ULONG v) { KeMemoryBarrier(); WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(a), v); },
    [](void*, SIZE_T size) -> void* {
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = 0xFFFFFFFFFF;
        void* block = MmAllocateContiguousMemory(size, highest);
        if (!block) {
            VIOGPU_LOG(1, "Ran out of memory in alloc_pages_exact(%Id)\n", size);
            return nullptr;
        }
        __builtin_memset(block, 0, size);
        return block;
    },
    [](void*, void* p) { MmFreeContiguousMemory(p); },
    [](void*, void* p) { return ULONG64(MmGetPhysicalAddress(p).QuadPart); },
    [](void*, SIZE_T size) -> void* {
        void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, VIOGPU_POOL_TAG);
        if (!block) VIOGPU_LOG(1, "Ran out of memory in alloc_pages_exact(%Id)\n", size);
        return block;
    },
    [](void*, void* p) { ExFreePoolWithTag(p, VIOGPU_POOL_TAG); },
    [](void* c, int offset, UCHAR* v) { return From(c)->Pci().ReadConfig(ULONG(offset), v, 1); },
    [](void* c, int offset, USHORT* v) { return From(c)->Pci().ReadConfig(ULONG(offset), v, 2); },
    [](void* c, int offset, ULONG* v) { return From(c)->Pci().ReadConfig(ULONG(offset), v, 4); },
    [](void* c, int bar) { return bar >= 0 && bar < 6 ? From(c)->Pci().Bar(bar).length : ULONG64(0); },
    [](void* c, int bar, ULONG64 offset, ULONG64) { return From(c)->Pci().GetMappedAddress(bar, offset); },
    [](void* c, int index) -> USHORT {
        if (index < 0) return 0;
        return From(c)->Pci().IsMessageInterrupt() ? USHORT(index + 1) : VIRTIO_MSI_NO_VECTOR;
    },
    [](void*, ULONG milliseconds) { KeStallExecutionProcessor(milliseconds * 1000); },
};

UNICODE_STRING NameOf(const WCHAR* name) {
    USHORT chars = 0;
    while (name[chars]) ++chars;
    return UNICODE_STRING{USHORT(chars * sizeof(WCHAR)), USHORT((chars + 1) * sizeof(WCHAR)), const_cast<WCHAR*>(name)};
}

BOOLEAN ClearInitialized(PVOID context) {
    *static_cast<ULONG*>(context) &= ~VIOGPU_STATE_INITIALIZED;
    return 1;
}
BOOLEAN ClearLineAck(PVOID context) {
    *static_cast<ULONG*>(context) &= ~VIOGPU_STATE_LINE_INTERRUPT_ACK;
    return 1;
}

}  // namespace

bool VioGpuAdapter::CheckHardware() {
    UCHAR config[64];
    if (m_pci.ReadConfig(0, config, sizeof config) != 0) return false;
    USHORT vendor = USHORT(config[0] | config[1] << 8), device = USHORT(config[2] | config[3] << 8);
    VIOGPU_LOG(4, "<--- %s VendorId = 0x%04X DeviceId = 0x%04X\n", "VioGpuAdapter::CheckHardware", vendor, device);
    if (vendor != 0x1AF4 || device != 0x1050) return false;
    if (config[10] == 0)
        m_flags |= VIOGPU_STATE_VGA;
    else
        m_flags &= ~VIOGPU_STATE_VGA;
    return true;
}

NTSTATUS VioGpuAdapter::ReadRegistryDWORD(HANDLE key, const WCHAR* name, ULONG* value) {
    VIOGPU_LOG(5, "---> %s\n", "VioGpuAdapter::ReadRegistryDWORD");
    UNICODE_STRING valueName = NameOf(name);
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[20];
    } buffer;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &buffer, sizeof buffer, &length);
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(2, "ZwQueryValueKey failed with Status: 0x%X\n", status);
    } else if (buffer.info.Type != REG_DWORD || buffer.info.DataLength != sizeof(ULONG)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        __builtin_memcpy(value, buffer.info.Data, sizeof(ULONG));
    }
    VIOGPU_LOG(5, "<--- %s\n", "VioGpuAdapter::ReadRegistryDWORD");
    return status;
}

NTSTATUS VioGpuAdapter::WriteRegistryDWORD(HANDLE key, const WCHAR* name, ULONG value) {
    UNICODE_STRING valueName = NameOf(name);
    NTSTATUS status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
    if (!NT_SUCCESS(status)) VIOGPU_LOG(2, "ZwSetValueKey failed with Status: 0x%X\n", status);
    return status;
}

NTSTATUS VioGpuAdapter::WriteRegistryString(HANDLE key, const WCHAR* name, const char* text) {
    USHORT length = 0;
    while (text[length]) ++length;
    ANSI_STRING ansi{length, USHORT(length + 1), const_cast<char*>(text)};
    UNICODE_STRING wide{};
    NTSTATUS status = RtlAnsiStringToUnicodeString(&wide, &ansi, 1);
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(2, "RtlAnsiStringToUnicodeString failed with Status: 0x%X\n", status);
        return status;
    }
    UNICODE_STRING valueName = NameOf(name);
    status = ZwSetValueKey(key, &valueName, 0, REG_SZ, wide.Buffer, wide.MaximumLength);
    RtlFreeUnicodeString(&wide);
    if (!NT_SUCCESS(status)) VIOGPU_LOG(2, "ZwSetValueKey failed with Status: 0x%X\n", status);
    return status;
}

// What the adapter tells the system about itself, in order, stopping at the first failure.
NTSTATUS VioGpuAdapter::SetRegisterInfo() {
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(m_pdo, PLUGPLAY_REGKEY_DRIVER, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(2, "IoOpenDeviceRegistryKey failed for PDO: 0x%p, Status: 0x%X", m_pdo, status);
        return status;
    }
    struct Text {
        const WCHAR* name;
        const char* value;
        const char* failure;
    };
    static const Text kTexts[] = {
        {u"HardwareInformation.ChipType", "QEMU VIRTIO GPU", "WriteRegistryString failed for ChipType with Status: 0x%X"},
        {u"HardwareInformation.DacType", "VIRTIO GPU", "WriteRegistryString failed DacType with Status: 0x%X"},
        {u"HardwareInformation.AdapterString", "VIRTIO GPU",
         "WriteRegistryString failed for AdapterString with Status: 0x%X"},
        {u"HardwareInformation.BiosString", "SEABIOS VIRTIO GPU",
         "WriteRegistryString failed for BiosString with Status: 0x%X"},
    };
    for (const Text& text : kTexts) {
        status = WriteRegistryString(key, text.name, text.value);
        if (!NT_SUCCESS(status)) {
            VIOGPU_LOG(2, text.failure, status);
            ZwClose(key);
            return status;
        }
    }
    status = WriteRegistryDWORD(key, u"HardwareInformation.MemorySize", 0);
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(2, "WriteRegistryDWORD failed for MemorySize with Status: 0x%X", status);
    } else {
        status = WriteRegistryDWORD(key, u"VioGpuAdapterID", m_id);
        if (!NT_SUCCESS(status)) VIOGPU_LOG(2, "WriteRegistryDWORD failed for VioGpuAdapterID with Status: 0x%X", status);
    }
    ZwClose(key);
    return status;
}

// The registry switches under the device's driver key; a value that cannot be read leaves its
// switch as it was, and start goes on.
void VioGpuAdapter::GetRegisterInfo() {
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(m_pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(2, "IoOpenDeviceRegistryKey failed for PDO: 0x%p, Status: 0x%X", m_pdo, status);
        VIOGPU_LOG(3, "GetRegisterInfo failed with status 0x%X\n", status);
        return;
    }
    ULONG value = 0;
    if (NT_SUCCESS(ReadRegistryDWORD(key, u"BriselDirectFlip", &value))) m_directFlip = value != 0;
    if (NT_SUCCESS(ReadRegistryDWORD(key, u"FlexResolution", &value))) {
        if (value) m_flags |= VIOGPU_STATE_FLEX_RESOLUTION;
        else m_flags &= ~VIOGPU_STATE_FLEX_RESOLUTION;
    }
    status = ReadRegistryDWORD(key, u"UsePhysicalMemory", &value);
    if (NT_SUCCESS(status)) {
        if (value) m_flags |= VIOGPU_STATE_USE_PHYSICAL_MEMORY;
        else m_flags &= ~VIOGPU_STATE_USE_PHYSICAL_MEMORY;
    } else {
        VIOGPU_LOG(3, "GetRegisterInfo failed with status 0x%X\n", status);
    }
    ZwClose(key);
}

// Where the function sits on the PCI bus (escapes report it); start goes on without it.
void VioGpuAdapter::GetPCIInfo() {
    ULONG bus = 0, address = 0, length = 0;
    NTSTATUS status = IoGetDeviceProperty(m_pdo, DevicePropertyBusNumber, sizeof bus, &bus, &length);
    if (NT_SUCCESS(status)) status = IoGetDeviceProperty(m_pdo, DevicePropertyAddress, sizeof address, &address, &length);
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(2, "IoGetDeviceProperty failed for PDO: 0x%p, Status: 0x%X", m_pdo, status);
        VIOGPU_LOG(3, "GetPCIInfo failed with status 0x%X\n", status);
        return;
    }
    m_busNumber = bus;
    m_deviceNumber = address >> 16;
    m_functionNumber = address & 0xFFFF;
}

NTSTATUS VioGpuAdapter::VioGpuAdapterInit() {
    VIOGPU_LOG(5, "---> %s\n", "VioGpuAdapter::VioGpuAdapterInit");
    if (m_flags & VIOGPU_STATE_INITIALIZED) {
        VIOGPU_LOG(1, "Already Initialized\n");
        return STATUS_SUCCESS;
    }
    NTSTATUS status = vio_device_init(&m_device, &kPlatformOps, this, m_pci.IsMessageInterrupt());
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(1, "Failed to initialize virtio device, error %x\n", status);
        return status;
    }
    m_offeredFeatures = vio_get_device_features(&m_device);
    m_acceptedFeatures = 0;
    if (!(m_offeredFeatures & bit(32))) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        for (int feature : kAcceptOrder)
            if (m_offeredFeatures & bit(feature)) m_acceptedFeatures |= bit(feature);
        status = vio_set_driver_features(&m_device, m_acceptedFeatures);
        if (!NT_SUCCESS(status)) VIOGPU_LOG(1, "%s virtio_set_features failed with %x\n", "VioGpuAdapter::VioGpuAdapterInit", status);
    }
    if (NT_SUCCESS(status)) {
        Virtqueue* queues[2] = {};
        status = vio_find_queues(&m_device, queues);
        if (!NT_SUCCESS(status)) {
            VIOGPU_LOG(1, "virtio_find_queues failed with error %x\n", status);
        } else if (!m_ctrlQueue.Init(&m_device, queues[0], 0) || !m_crsrQueue.Init(&m_device, queues[1], 1)) {
            VIOGPU_LOG(1, "Failed to initialize virtio queues\n");
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        vio_read_config_dword(&m_device, 8, &m_numScanouts);
        vio_read_config_dword(&m_device, 12, &m_numCapsets);
        vio_device_ready(&m_device);
        m_flags |= VIOGPU_STATE_INITIALIZED | VIOGPU_STATE_LINE_INTERRUPT_ACK;
    } else {
        vio_add_status(&m_device, VIRTIO_STATUS_FAILED);
    }
    VIOGPU_LOG(5, "<--- %s\n", "VioGpuAdapter::VioGpuAdapterInit");
    return status;
}

void VioGpuAdapter::VioGpuAdapterClose() {
    VIOGPU_LOG(1, "---> %s\n", "VioGpuAdapter::VioGpuAdapterClose");
    if (!(m_flags & VIOGPU_STATE_INITIALIZED)) return;
    BOOLEAN ignored = 0;
    m_dxgk.DxgkCbSynchronizeExecution(m_dxgk.DeviceHandle, &ClearInitialized, &m_flags, 0, &ignored);
    if (m_ctrlQueue.Queue()) m_ctrlQueue.Queue()->ops.disable_interrupts(m_ctrlQueue.Queue());
    if (m_crsrQueue.Queue()) m_crsrQueue.Queue()->ops.disable_interrupts(m_crsrQueue.Queue());
    KeFlushQueuedDpcs();
    vio_device_reset(&m_device);
    m_dxgk.DxgkCbSynchronizeExecution(m_dxgk.DeviceHandle, &ClearLineAck, &m_flags, 0, &ignored);
    vio_delete_queues(&m_device);
    m_ctrlQueue.Close();
    m_crsrQueue.Close();
    vio_device_free_queue_table(&m_device);
    VIOGPU_LOG(1, "<--- %s\n", "VioGpuAdapter::VioGpuAdapterClose");
}

NTSTATUS VioGpuAdapter::HWInit() {
    VIOGPU_LOG(4, "---> %s\n", "VioGpuAdapter::HWInit");
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_pci.Init(&m_dxgk, m_deviceInfo.TranslatedResourceList)) {
        VIOGPU_LOG(1, "Incomplete resources\n");
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = VioGpuAdapterInit();
        if (!NT_SUCCESS(status)) VIOGPU_LOG(1, "%s Failed initialize adapter %x\n", "VioGpuAdapter::HWInit", status);
    }
    if (NT_SUCCESS(status)) {
        ULONG total = ULONG(m_ctrlQueue.QueryAllocation()) + m_crsrQueue.QueryAllocation();
        VIOGPU_LOG(1, "%s size %d\n", "VioGpuAdapter::HWInit", total);
        if (m_buffers.Count() == 0 && !m_buffers.Init(total)) {
            VIOGPU_LOG(1, "Failed to initialize buffers\n");
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        m_ctrlQueue.SetBuffers(&m_buffers);
        m_crsrQueue.SetBuffers(&m_buffers);
    }
    if (NT_SUCCESS(status) && (!m_resourceIdr.Init() || !m_contextIdr.Init())) {
        VIOGPU_LOG(1, "Failed to initialize id generator\n");
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(2, "%s aborting HWInit after negotiation failure status=0x%x\n", "VioGpuAdapter::HWInit", status);
        VIOGPU_LOG(2, "HWInit failed with status 0x%X\n", status);
        return status;
    }
    m_capsetMask = 0;
    for (ULONG index = 0; index < m_numCapsets; ++index) {
        ULONG id = 0, version = 0, size = 0;
        if (!m_ctrlQueue.AskCapsetInfo(index, &id, &version, &size)) {
            VIOGPU_LOG(1, "%s Failed to get info for capset %d", "VioGpuAdapter::HWInit", index);
            continue;
        }
        if (id == 0 || id >= VIOGPU_MAX_CAPSETS) continue;
        m_capsets[id] = Capset{version, size, id};
        m_capsetMask |= bit(int(id));
        VIOGPU_LOG(1, "CAPSET INFO %d    id: %d; version: %d; size: %d\n", index, id, version, size);
    }
    const CPciBar& bar0 = m_pci.Bar(0);
    ULONG64 length = bar0.length > 0xFFFFFFFFull ? 0xFFFFFFFFull : bar0.length;
    VIOGPU_LOG(4, "%s framebuffer %p +0x%x\n", "VioGpuAdapter::HWInit", reinterpret_cast<void*>(ULONG_PTR(bar0.physical)),
               ULONG(length));
    bool physical = (m_flags & VIOGPU_STATE_USE_PHYSICAL_MEMORY) && length >= kMinimumFrameBuffer;
    m_frameBuffer.Close();  // a second start replaces the segment of the first
    if (!m_frameBuffer.Init(physical ? length : (length > kMinimumFrameBuffer ? length : kMinimumFrameBuffer),
                            physical ? bar0.physical : 0)) {
        VIOGPU_LOG(1, "%s failed to allocate FB memory segment\n", "VioGpuAdapter::HWInit");
        VIOGPU_LOG(2, "HWInit failed with status 0x%X\n", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VioGpuAdapter::StartDevice(DXGK_START_INFO* startInfo, DXGKRNL_INTERFACE* dxgkInterface, PULONG numberOfViews,
                                    PULONG numberOfChildren) {
    VIOGPU_LOG(5, "<---> %s\n", "VioGpuAdapter::StartDevice");
    if (!startInfo || !dxgkInterface || !numberOfViews || !numberOfChildren) {
        VioGpuAssertion("VioGpuAdapter::StartDevice", !startInfo ? "pDxgkStartInfo != NULL"
                                                      : !dxgkInterface ? "pDxgkInterface != NULL"
                                                      : !numberOfViews ? "pNumberOfViews != NULL"
                                                                        : "pNumberOfChildren != NULL");
        return STATUS_INVALID_PARAMETER;
    }
    m_dxgk = *dxgkInterface;
    NTSTATUS status = m_dxgk.DxgkCbGetDeviceInformation(m_dxgk.DeviceHandle, &m_deviceInfo);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_DEFAULT_ID, 0, "ASSERTION FAILED %s: DxgkCbGetDeviceInformation failed with status 0x%X\n",
                   "VioGpuAdapter::StartDevice", status);
        return status;
    }
    m_pci.SetInterface(&m_dxgk);
    if (!CheckHardware()) {
        VIOGPU_LOG(2, "StartDevice failed to allocate memory\n");
        return STATUS_NO_MEMORY;
    }
    GetRegisterInfo();
    GetPCIInfo();
    status = HWInit();
    if (!NT_SUCCESS(status)) return status;
    static const char* const kMissing[] = {"virgl is not enabled", "blob resources are not enabled",
                                           "context init is not enabled"};
    const int required[] = {kVirgl, kResourceBlob, kContextInit};
    for (int i = 0; i < 3; ++i)
        if (!(m_acceptedFeatures & bit(required[i]))) {
            VIOGPU_LOG(2, "GuestGpu3D cannot start because %s\n", kMissing[i]);
            return STATUS_UNSUCCESSFUL;
        }
    status = SetRegisterInfo();
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_DEFAULT_ID, 0, "ASSERTION FAILED %s: RegisterHWInfo failed with status 0x%X\n",
                   "VioGpuAdapter::StartDevice", status);
        return status;
    }
    m_outputs = m_numScanouts < 1 ? 1 : m_numScanouts > VIOGPU_MAX_DISPLAYS ? VIOGPU_MAX_DISPLAYS : m_numScanouts;
    *numberOfViews = *numberOfChildren = m_outputs;
    m_flags |= VIOGPU_STATE_ACTIVE;
    m_luid = startInfo->AdapterLuid;
    VIOGPU_LOG(5, "<--- %s\n", "VioGpuAdapter::StartDevice");
    return STATUS_SUCCESS;
}

NTSTATUS VioGpuAdapter::StopDevice() {
    VIOGPU_LOG(4, "<---> %s\n", "VioGpuAdapter::StopDevice");
    m_flags &= ~VIOGPU_STATE_ACTIVE;
    return STATUS_SUCCESS;
}

NTSTATUS VioGpuAdapter::QueryChildRelations(DXGK_CHILD_DESCRIPTOR* relations, ULONG size) {
    VIOGPU_LOG(5, "---> %s\n", "VioGpuAdapter::QueryChildRelations");
    ULONG count = size / sizeof(DXGK_CHILD_DESCRIPTOR);
    count = count > 0 ? count - 1 : 0;  // the array ends with an empty entry
    if (count > VIOGPU_MAX_DISPLAYS) {
        VioGpuAssertion("VioGpuAdapter::QueryChildRelations", "ChildRelationsCount <= VIOGPU_MAX_DISPLAYS");
        count = VIOGPU_MAX_DISPLAYS;
    }
    bool vga = (m_flags & VIOGPU_STATE_VGA) != 0;
    for (ULONG i = 0; i < count; ++i) {
        relations[i].ChildDeviceType = TypeVideoOutput;
        relations[i].ChildCapabilities.InterfaceTechnology = vga ? D3DKMDT_VOT_INTERNAL : D3DKMDT_VOT_OTHER;
        relations[i].ChildCapabilities.MonitorOrientationAwareness = D3DKMDT_MOA_NONE;
        relations[i].ChildCapabilities.SupportsSdtvModes = 0;
        relations[i].HpdAwareness = vga ? HpdAwarenessAlwaysConnected : HpdAwarenessInterruptible;
        relations[i].AcpiUid = 0;
        relations[i].ChildUid = i;
    }
    return STATUS_SUCCESS;
}

// A child id of 4 or more names no output: it is refused before any per-child record is read.
NTSTATUS VioGpuAdapter::QueryChildStatus(DXGK_CHILD_STATUS* status, BOOLEAN) {
    if (status->ChildUid >= VIOGPU_MAX_DISPLAYS) {
        VioGpuAssertion("VioGpuAdapter::QueryChildStatus", "pChildStatus->ChildUid < VIOGPU_MAX_DISPLAYS");
        return STATUS_INVALID_PARAMETER;
    }
    if (status->Type != StatusConnection) {
        VIOGPU_LOG(3, "Unknown pChildStatus->Type (0x%I64x) requested.", ULONG64(status->Type));
        return STATUS_NOT_SUPPORTED;
    }
    bool connected = IsActive();
    // Whether outputs other than the first are enabled comes from the display information the
    // display code keeps; until it does, only the first output counts as connected.
    if (status->ChildUid != 0) connected = false;
    status->HotPlug.Connected = connected ? 1 : 0;
    if (IsActive() && status->ChildUid != 0) m_childConnected[status->ChildUid] = connected ? 1 : 0;
    return STATUS_SUCCESS;
}

NTSTATUS VioGpuAdapter::QueryDeviceDescriptor(ULONG childUid, DXGK_DEVICE_DESCRIPTOR*) {
    if (!IsActive()) {
        VIOGPU_LOG(3, "VIOGPU (%p) is being called when not active!", this);
        return STATUS_UNSUCCESSFUL;
    }
    if (childUid >= VIOGPU_MAX_DISPLAYS) {
        VioGpuAssertion("VioGpuAdapter::QueryDeviceDescriptor", "ChildUid < VIOGPU_MAX_DISPLAYS");
        return STATUS_INVALID_PARAMETER;
    }
    // The per-output EDIDs come with the display code; until then no child has one.
    return STATUS_GRAPHICS_CHILD_DESCRIPTOR_NOT_SUPPORTED;
}

NTSTATUS VioGpuAdapter::UpdateChildStatus(ULONG childUid, bool connected) {
    if (childUid >= VIOGPU_MAX_DISPLAYS) return STATUS_INVALID_PARAMETER;
    UCHAR state = connected ? 1 : 0;
    if (m_childConnected[childUid] == state) return STATUS_SUCCESS;
    m_childConnected[childUid] = state;
    DXGK_CHILD_STATUS status{StatusConnection, childUid, {state}};
    NTSTATUS result = m_dxgk.DxgkCbIndicateChildStatus(m_dxgk.DeviceHandle, &status);
    if (result != 0) VIOGPU_LOG(2, "<--- %s DxgkCbIndicateChildStatus failed with status %x\n ", "VioGpuAdapter::UpdateChildStatus", result);
    return result;
}
