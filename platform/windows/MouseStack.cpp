#include "platform/windows/MouseStack.h"

#include "platform/windows/WindowsKernel.h"

#include <cstring>

namespace windowsmodel {
namespace {
MouseStack* g_stack = nullptr;  // the stack whose class driver the service routine reaches
}

MouseStack::MouseStack(KmdfFramework::DriverEntry filterEntry) {
    m_lower.request = [this](ULONG code, std::vector<uint8_t>& input) {
        m_portRequests.push_back({code, input});
        if (code == IOCTL_INTERNAL_MOUSE_CONNECT) {
            if (input.size() < sizeof(CONNECT_DATA)) return STATUS_INVALID_PARAMETER;
            std::memcpy(&m_portConnect, input.data(), sizeof m_portConnect);
        }
        return STATUS_SUCCESS;
    };
    m_loadStatus = m_framework.loadDriver(filterEntry);
    if (NT_SUCCESS(m_loadStatus)) m_addStatus = m_framework.addDevice(m_lower);
}

NTSTATUS MouseStack::connectClassDriver() {
    CONNECT_DATA connect{classDeviceObject(), reinterpret_cast<PVOID>(&MouseStack::classService)};
    std::vector<uint8_t> input(sizeof connect);
    std::memcpy(input.data(), &connect, sizeof connect);
    return m_framework.internalDeviceControl(IOCTL_INTERNAL_MOUSE_CONNECT, input);
}

NTSTATUS MouseStack::internalRequest(ULONG code, std::vector<uint8_t> input) {
    return m_framework.internalDeviceControl(code, input);
}

ULONG MouseStack::report(std::vector<MOUSE_INPUT_DATA>& packets) {
    auto service = reinterpret_cast<PSERVICE_CALLBACK_ROUTINE>(m_portConnect.ClassService);
    if (!service) {
        WindowsKernel::fault("the port driver reported packets before anything connected to it");
        return 0;
    }
    ULONG consumed = 0;
    g_stack = this;
    {
        WindowsKernel::AtLevel dispatch(DISPATCH_LEVEL);
        service(m_portConnect.ClassDeviceObject, packets.data(), packets.data() + packets.size(), &consumed);
    }
    g_stack = nullptr;
    return consumed;
}

void MouseStack::classService(PDEVICE_OBJECT deviceObject, PMOUSE_INPUT_DATA start, PMOUSE_INPUT_DATA end,
                              PULONG consumed) {
    MouseStack& stack = *g_stack;
    if (deviceObject != stack.classDeviceObject())
        WindowsKernel::fault("the class driver's service routine was called with another device object");
    stack.m_delivered.push_back({deviceObject, start, end, std::vector<MOUSE_INPUT_DATA>(start, end),
                                 WindowsKernel::currentIrql()});
    *consumed = ULONG(end - start);
}

}  // namespace windowsmodel
