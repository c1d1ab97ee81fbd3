#include "platform/windows/KmdfFramework.h"

#include "platform/windows/WindowsKernel.h"

#include <cstring>
#include <string>

// The framework's objects. The driver sees only handles; a context lives beside its object.
struct WDFOBJECT__ {
    const WDF_OBJECT_CONTEXT_TYPE_INFO* contextType = nullptr;
    std::vector<uint64_t> context;  // 8-byte aligned, zeroed
};
struct WDFDRIVER__ : WDFOBJECT__ {
    PFN_WDF_DRIVER_DEVICE_ADD deviceAdd = nullptr;
};
struct WDFIOTARGET__ {
    windowsmodel::KmdfFramework::LowerDriver* lower = nullptr;
};
struct WDFDEVICE__ : WDFOBJECT__ {
    DEVICE_OBJECT* wdm = nullptr;
    WDFIOTARGET__ target;
};
struct WDFQUEUE__ : WDFOBJECT__ {
    WDFDEVICE__* device = nullptr;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL internalDeviceControl = nullptr;
};
struct WDFREQUEST__ : WDFOBJECT__ {
    ULONG code = 0;
    std::vector<uint8_t>* input = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    enum class Owner { driver, completed, sent } owner = Owner::driver;
};
struct WDFDEVICE_INIT {
    bool filter = false;
    ULONG deviceType = 0;
    bool used = false;
};

namespace {

using Kernel = windowsmodel::WindowsKernel;

void allocateContext(WDFOBJECT__& object, const WDF_OBJECT_ATTRIBUTES* attributes) {
    if (!attributes || !attributes->ContextTypeInfo) return;
    object.contextType = attributes->ContextTypeInfo;
    object.context.assign((attributes->ContextTypeInfo->ContextSize + 7) / 8, 0);
}

bool attributesValid(const WDF_OBJECT_ATTRIBUTES* attributes, const char* routine) {
    if (attributes && attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        Kernel::fault(std::string(routine) + " was given object attributes of the wrong size");
        return false;
    }
    return true;
}
}  // namespace

namespace windowsmodel {

using Kernel = WindowsKernel;

struct KmdfFramework::State {
    DRIVER_OBJECT driverObject;
    WDFDRIVER__ driver;
    bool driverCreated = false;
    std::unique_ptr<WDFDEVICE__> device;
    DEVICE_OBJECT wdm;
    std::unique_ptr<WDFQUEUE__> queue;
    DeviceFacts facts;
};

namespace {
KmdfFramework* g_current = nullptr;
}  // namespace

KmdfFramework::KmdfFramework() : m_state(std::make_unique<State>()), m_previous(g_current) { g_current = this; }

KmdfFramework::~KmdfFramework() { g_current = m_previous; }

KmdfFramework& KmdfFramework::current() { return *g_current; }

NTSTATUS KmdfFramework::loadDriver(DriverEntry entry) {
    static const UNICODE_STRING registryPath{0, 0, nullptr};
    NTSTATUS status = entry(&m_state->driverObject, &registryPath);
    if (NT_SUCCESS(status) && !m_state->driverCreated)
        Kernel::fault("the driver's entry succeeded without creating its framework driver");
    return status;
}

NTSTATUS KmdfFramework::addDevice(LowerDriver& lower) {
    if (!m_state->driverCreated || !m_state->driver.deviceAdd) return STATUS_INVALID_DEVICE_REQUEST;
    WDFDEVICE_INIT init;
    m_state->wdm = DEVICE_OBJECT{};
    m_state->device.reset();
    m_state->queue.reset();
    NTSTATUS status = m_state->driver.deviceAdd(&m_state->driver, &init);
    if (m_state->device) m_state->device->target.lower = &lower;
    if (NT_SUCCESS(status) && !m_state->device) Kernel::fault("device add succeeded without creating a device");
    return status;
}

const KmdfFramework::DeviceFacts& KmdfFramework::device() const { return m_state->facts; }

PDEVICE_OBJECT KmdfFramework::deviceObject() const { return m_state->device ? m_state->device->wdm : nullptr; }

NTSTATUS KmdfFramework::internalDeviceControl(ULONG code, std::vector<uint8_t>& input) {
    if (!m_state->queue || !m_state->queue->internalDeviceControl) {
        // No handler: the framework passes the request on for a filter and refuses it otherwise.
        if (m_state->facts.filter && m_state->device && m_state->device->target.lower)
            return m_state->device->target.lower->request(code, input);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WDFREQUEST__ request;
    request.code = code;
    request.input = &input;
    m_state->queue->internalDeviceControl(m_state->queue.get(), &request, 0, input.size(), code);
    if (request.owner == WDFREQUEST__::Owner::driver)
        Kernel::fault("a request of code " + std::to_string(code) + " was neither completed nor sent on");
    return request.status;
}

}  // namespace windowsmodel

using windowsmodel::KmdfFramework;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING, const WDF_OBJECT_ATTRIBUTES* attributes,
                         const WDF_DRIVER_CONFIG* config, WDFDRIVER* driver) {
    Kernel::requireIrqlAtMost(PASSIVE_LEVEL, "WdfDriverCreate");
    auto& state = KmdfFramework::current().state();
    if (driverObject != &state.driverObject || !config || config->Size != sizeof(WDF_DRIVER_CONFIG) ||
        !attributesValid(attributes, "WdfDriverCreate"))
        return STATUS_INVALID_PARAMETER;
    state.driver.deviceAdd = config->EvtDriverDeviceAdd;
    allocateContext(state.driver, attributes);
    state.driverCreated = true;
    if (driver) *driver = &state.driver;
    return STATUS_SUCCESS;
}

void WdfFdoInitSetFilter(PWDFDEVICE_INIT init) {
    Kernel::requireIrqlAtMost(PASSIVE_LEVEL, "WdfFdoInitSetFilter");
    init->filter = true;
}

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG deviceType) {
    Kernel::requireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceInitSetDeviceType");
    init->deviceType = deviceType;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, const WDF_OBJECT_ATTRIBUTES* attributes, WDFDEVICE* device) {
    Kernel::requireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceCreate");
    auto& state = KmdfFramework::current().state();
    if (!init || !*init || (*init)->used || !device || !attributesValid(attributes, "WdfDeviceCreate"))
        return STATUS_INVALID_PARAMETER;
    state.device = std::make_unique<WDFDEVICE__>();
    allocateContext(*state.device, attributes);
    state.wdm.DeviceExtension = state.device.get();
    state.device->wdm = &state.wdm;
    auto& facts = state.facts;
    facts = {};
    facts.filter = (*init)->filter;
    facts.deviceType = (*init)->deviceType;
    if (attributes) {
        facts.executionLevel = attributes->ExecutionLevel;
        facts.synchronizationScope = attributes->SynchronizationScope;
        if (attributes->ContextTypeInfo) {
            facts.contextName = attributes->ContextTypeInfo->ContextName;
            facts.contextSize = attributes->ContextTypeInfo->ContextSize;
        }
    }
    // The framework takes the init record: the caller's pointer is cleared.
    (*init)->used = true;
    *init = nullptr;
    *device = state.device.get();
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                          WDFQUEUE* queue) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueCreate");
    auto& state = KmdfFramework::current().state();
    if (device != state.device.get() || !config || config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        !attributesValid(attributes, "WdfIoQueueCreate"))
        return STATUS_INVALID_PARAMETER;
    if (config->DefaultQueue && state.queue) return STATUS_INVALID_DEVICE_REQUEST;
    state.queue = std::make_unique<WDFQUEUE__>();
    state.queue->device = state.device.get();
    state.queue->internalDeviceControl = config->EvtIoInternalDeviceControl;
    allocateContext(*state.queue, attributes);
    state.facts.hasDefaultQueue = config->DefaultQueue;
    state.facts.dispatchType = config->DispatchType;
    state.facts.powerManaged = config->PowerManaged;
    state.facts.presentedLimit = config->NumberOfPresentedRequests;
    if (queue) *queue = state.queue.get();
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueGetDevice");
    return queue->device;
}

void* WdfObjectGetTypedContextWorker(WDFOBJECT handle, const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfObjectGetTypedContextWorker");
    if (!handle || !type || handle->contextType != type) {
        Kernel::fault(std::string("an object has no context of type ") + (type ? type->ContextName : "(none)"));
        return nullptr;
    }
    return handle->context.data();
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumLength, PVOID* buffer, size_t* length) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestRetrieveInputBuffer");
    if (request->owner != WDFREQUEST__::Owner::driver) Kernel::fault("a finished request's buffer was asked for");
    if (!buffer) return STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (request->input->empty()) return STATUS_BUFFER_TOO_SMALL;
    if (request->input->size() < minimumLength) return STATUS_BUFFER_TOO_SMALL;
    *buffer = request->input->data();
    if (length) *length = request->input->size();
    return STATUS_SUCCESS;
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestComplete");
    if (request->owner != WDFREQUEST__::Owner::driver) {
        Kernel::fault("a request was completed after it was finished");
        return;
    }
    request->owner = WDFREQUEST__::Owner::completed;
    request->status = status;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST request) { return request->status; }

BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, const WDF_REQUEST_SEND_OPTIONS* options) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestSend");
    if (request->owner != WDFREQUEST__::Owner::driver) {
        Kernel::fault("a request was sent after it was finished");
        return 0;
    }
    if (!options || options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        request->status = STATUS_INVALID_PARAMETER;
        return 0;
    }
    if (!target || !target->lower || target->lower->refusesSends) {
        request->status = STATUS_INVALID_DEVICE_REQUEST;
        return 0;
    }
    if (!(options->Flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET))
        Kernel::fault("a request was sent with a completion the model does not run");
    request->owner = WDFREQUEST__::Owner::sent;
    request->status = target->lower->request(request->code, *request->input);
    return 1;
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceGetIoTarget");
    return &device->target;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceWdmGetDeviceObject");
    return device->wdm;
}

WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT deviceObject) {
    Kernel::requireIrqlAtMost(DISPATCH_LEVEL, "WdfWdmDeviceGetWdfDeviceHandle");
    return deviceObject ? static_cast<WDFDEVICE__*>(deviceObject->DeviceExtension) : nullptr;
}
