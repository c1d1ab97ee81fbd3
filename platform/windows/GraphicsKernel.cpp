#include "platform/windows/GraphicsKernel.h"

#include "platform/windows/FakeVirtioGpu.h"
#include "platform/windows/WindowsKernel.h"

#include <cstring>

#include <atomic>
#include <vector>

struct IRP {
    int unused;
};

namespace windowsmodel {

namespace {
GraphicsKernel* g_current = nullptr;
std::atomic<int> g_busPnpRequests{0};
}  // namespace

struct GraphicsKernel::State {
    std::u16string registryPath;
    UNICODE_STRING registryString{};
    DRIVER_OBJECT driverObject{};
    DRIVER_OBJECT busDriver{};
    std::vector<std::unique_ptr<DEVICE_OBJECT>> devices;
    DRIVER_INITIALIZATION_DATA ddis{};
    bool initialized = false;
    FakeVirtioGpu* device = nullptr;
    std::vector<uint8_t> resources;
    DXGKRNL_INTERFACE dxgk{};
    std::vector<DXGK_CHILD_STATUS> childReports;
    int mappedBars = 0;
};

namespace {

GraphicsKernel::State* stateOf(PVOID handle) { return static_cast<GraphicsKernel::State*>(handle); }

NTSTATUS getDeviceInformation(PVOID handle, DXGK_DEVICE_INFO* info) {
    *info = DXGK_DEVICE_INFO{};
    info->TranslatedResourceList = reinterpret_cast<CM_RESOURCE_LIST*>(stateOf(handle)->resources.data());
    return STATUS_SUCCESS;
}

NTSTATUS readDeviceSpace(PVOID handle, ULONG space, PVOID buffer, ULONG offset, ULONG length, PULONG read) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "DxgkCbReadDeviceSpace");
    if (space != DXGK_WHICHSPACE_CONFIG) return STATUS_NOT_SUPPORTED;
    *read = stateOf(handle)->device->readConfig(offset, buffer, length);
    return STATUS_SUCCESS;
}

NTSTATUS mapMemory(PVOID handle, PHYSICAL_ADDRESS translated, ULONG length, BOOLEAN, BOOLEAN,
                   MEMORY_CACHING_TYPE, PVOID* address) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "DxgkCbMapMemory");
    auto* state = stateOf(handle);
    for (int bar = 0; bar < 6; ++bar)
        if (state->device->barLength(bar) && state->device->barAddress(bar) == uint64_t(translated.QuadPart)) {
            *address = state->device->mapBar(bar, 0, length);
            if (!*address) return STATUS_INSUFFICIENT_RESOURCES;
            ++state->mappedBars;
            return STATUS_SUCCESS;
        }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS unmapMemory(PVOID handle, PVOID) {
    --stateOf(handle)->mappedBars;
    return STATUS_SUCCESS;
}

NTSTATUS synchronizeExecution(PVOID, PDXGK_SYNCHRONIZE_ROUTINE routine, PVOID context, ULONG, BOOLEAN* result) {
    WindowsKernel::requireIrqlAtMost(DISPATCH_LEVEL, "DxgkCbSynchronizeExecution");
    KIRQL previous = WindowsKernel::raiseIrql(5);  // the device's interrupt level
    BOOLEAN value = routine(context);
    WindowsKernel::lowerIrql(previous);
    if (result) *result = value;
    return STATUS_SUCCESS;
}

NTSTATUS indicateChildStatus(PVOID handle, DXGK_CHILD_STATUS* status) {
    stateOf(handle)->childReports.push_back(*status);
    return STATUS_SUCCESS;
}

}  // namespace

GraphicsKernel::GraphicsKernel(std::u16string registryPath) : m_state(std::make_unique<State>()), m_previous(g_current) {
    m_state->registryPath = std::move(registryPath);
    m_state->registryString.Buffer = m_state->registryPath.data();
    m_state->registryString.Length = USHORT(m_state->registryPath.size() * 2);
    m_state->registryString.MaximumLength = m_state->registryString.Length;
    m_state->busDriver.MajorFunction[IRP_MJ_PNP] = &GraphicsKernel::busPnpDispatch;
    g_busPnpRequests = 0;
    g_current = this;
}

GraphicsKernel::~GraphicsKernel() { g_current = m_previous; }

GraphicsKernel& GraphicsKernel::current() { return *g_current; }

NTSTATUS GraphicsKernel::loadDriver(DriverEntry entry) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "DriverEntry");
    NTSTATUS status = entry(&m_state->driverObject, &m_state->registryString);
    if (NT_SUCCESS(status) && !m_state->initialized) WindowsKernel::fault("DriverEntry succeeded without DxgkInitialize");
    return status;
}

const DRIVER_INITIALIZATION_DATA& GraphicsKernel::ddis() const { return m_state->ddis; }

NTSTATUS GraphicsKernel::initialize(PDRIVER_OBJECT driverObject, const DRIVER_INITIALIZATION_DATA& data) {
    if (driverObject != &m_state->driverObject) return STATUS_INVALID_PARAMETER;
    if (data.Version != DXGKDDI_INTERFACE_VERSION_WDDM2_2) return NTSTATUS(0xC0000059);  // STATUS_REVISION_MISMATCH
    if (!data.DxgkDdiAddDevice || !data.DxgkDdiRemoveDevice || !data.DxgkDdiUnload) return STATUS_INVALID_PARAMETER;
    m_state->ddis = data;
    m_state->initialized = true;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT GraphicsKernel::physicalDevice(int index) {
    while (int(m_state->devices.size()) <= index) {
        auto device = std::make_unique<DEVICE_OBJECT>();
        device->DriverObject = &m_state->busDriver;
        m_state->devices.push_back(std::move(device));
    }
    return m_state->devices[size_t(index)].get();
}

PDRIVER_OBJECT GraphicsKernel::busDriver() { return &m_state->busDriver; }

NTSTATUS GraphicsKernel::busPnpDispatch(PDEVICE_OBJECT, PIRP) {
    ++g_busPnpRequests;
    return STATUS_SUCCESS;
}

int GraphicsKernel::busPnpRequests() const { return g_busPnpRequests; }

NTSTATUS GraphicsKernel::addDevice(int index, PVOID* context) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "DxgkDdiAddDevice");
    return m_state->ddis.DxgkDdiAddDevice(physicalDevice(index), context);
}

NTSTATUS GraphicsKernel::startDevice(PVOID context, FakeVirtioGpu& device, ULONG* views, ULONG* children) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "DxgkDdiStartDevice");
    State& s = *m_state;
    s.device = &device;
    // One full descriptor: the register BAR, the host-memory BAR and a message-signalled interrupt.
    s.resources.assign(sizeof(CM_RESOURCE_LIST) + 3 * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR), 0);
    auto* list = reinterpret_cast<CM_RESOURCE_LIST*>(s.resources.data());
    list->Count = 1;
    auto& partial = list->List[0].PartialResourceList;
    partial.Count = 3;
    auto* d = partial.PartialDescriptors;
    d[0].Type = CmResourceTypeMemory;
    d[0].u.Memory.Start.QuadPart = LONGLONG(device.barAddress(FakeVirtioGpu::kRegisterBar));
    d[0].u.Memory.Length = ULONG(device.barLength(FakeVirtioGpu::kRegisterBar));
    d[1].Type = CmResourceTypeMemoryLarge;
    d[1].Flags = 0x400;  // length in 64 KiB units
    d[1].u.Memory.Start.QuadPart = LONGLONG(device.barAddress(4));
    d[1].u.Memory.Length = ULONG(device.barLength(4) >> 16);
    d[2].Type = CmResourceTypeInterrupt;
    d[2].Flags = CM_RESOURCE_INTERRUPT_MESSAGE;
    if (uint64_t length = device.barLength(0)) {  // the frame buffer
        partial.Count = 4;
        d[3].Type = CmResourceTypeMemory;
        d[3].u.Memory.Start.QuadPart = LONGLONG(device.barAddress(0));
        d[3].u.Memory.Length = ULONG(length);
    }
    s.dxgk = DXGKRNL_INTERFACE{sizeof(DXGKRNL_INTERFACE), 0, &s, &getDeviceInformation, &readDeviceSpace,
                               &mapMemory, &unmapMemory, &synchronizeExecution, &indicateChildStatus};
    DXGK_START_INFO start{};
    start.AdapterLuid = LUID{0x1234, 0};
    auto routine = reinterpret_cast<PDXGKDDI_START_DEVICE>(s.ddis.DxgkDdiStartDevice);
    return routine(context, &start, &s.dxgk, views, children);
}

NTSTATUS GraphicsKernel::stopDevice(PVOID context) {
    return reinterpret_cast<PDXGKDDI_STOP_DEVICE>(m_state->ddis.DxgkDdiStopDevice)(context);
}

NTSTATUS GraphicsKernel::queryChildRelations(PVOID context, DXGK_CHILD_DESCRIPTOR* relations, ULONG size) {
    return reinterpret_cast<PDXGKDDI_QUERY_CHILD_RELATIONS>(m_state->ddis.DxgkDdiQueryChildRelations)(context, relations,
                                                                                                      size);
}

NTSTATUS GraphicsKernel::queryChildStatus(PVOID context, DXGK_CHILD_STATUS* status) {
    return reinterpret_cast<PDXGKDDI_QUERY_CHILD_STATUS>(m_state->ddis.DxgkDdiQueryChildStatus)(context, status, 0);
}

NTSTATUS GraphicsKernel::queryDeviceDescriptor(PVOID context, ULONG child, DXGK_DEVICE_DESCRIPTOR* descriptor) {
    return reinterpret_cast<PDXGKDDI_QUERY_DEVICE_DESCRIPTOR>(m_state->ddis.DxgkDdiQueryDeviceDescriptor)(
        context, child, descriptor);
}

std::vector<DXGK_CHILD_STATUS> GraphicsKernel::childStatusReports() const { return m_state->childReports; }

int GraphicsKernel::mappedBars() const { return m_state->mappedBars; }

NTSTATUS GraphicsKernel::removeDevice(PVOID context) { return m_state->ddis.DxgkDdiRemoveDevice(context); }

void GraphicsKernel::unload() { m_state->ddis.DxgkDdiUnload(); }

const std::u16string& GraphicsKernel::registryPath() const { return m_state->registryPath; }

}  // namespace windowsmodel

extern "C" NTSTATUS DxgkInitialize(PDRIVER_OBJECT driverObject, PCUNICODE_STRING,
                                   DRIVER_INITIALIZATION_DATA* initializationData) {
    windowsmodel::WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "DxgkInitialize");
    if (!initializationData) return STATUS_INVALID_PARAMETER;
    return windowsmodel::GraphicsKernel::current().initialize(driverObject, *initializationData);
}
