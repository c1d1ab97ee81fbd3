#include "platform/windows/GraphicsKernel.h"

#include "platform/windows/WindowsKernel.h"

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
};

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
