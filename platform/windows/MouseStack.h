#pragma once
// A mouse device stack of the Windows model with a filter driver loaded in it: the mouse class
// driver above connects through the filter, and the pointing device's port driver below reports
// packets to whichever service routine reached it, at dispatch level as port drivers do.
#include "platform/windows/KmdfFramework.h"
#include "platform/windows/Mouse.h"

#include <vector>

namespace windowsmodel {

class MouseStack {
public:
    explicit MouseStack(KmdfFramework::DriverEntry filterEntry);

    NTSTATUS loadStatus() const { return m_loadStatus; }
    NTSTATUS addStatus() const { return m_addStatus; }
    const KmdfFramework::DeviceFacts& filterDevice() const { return m_framework.device(); }

    // The class driver sends its connect record down; the status the request ended with.
    NTSTATUS connectClassDriver();
    // Any internal request from above, with its input bytes.
    NTSTATUS internalRequest(ULONG code, std::vector<uint8_t> input);

    // The port driver reports packets through the service routine it was connected to, at
    // dispatch level; returns the count the class driver consumed.
    ULONG report(std::vector<MOUSE_INPUT_DATA>& packets);

    // One call of the class driver's service routine.
    struct Delivery {
        PDEVICE_OBJECT deviceObject;
        PMOUSE_INPUT_DATA start, end;
        std::vector<MOUSE_INPUT_DATA> packets;
        KIRQL level;
    };
    const std::vector<Delivery>& delivered() const { return m_delivered; }

    // The requests that reached the port driver, with their input as it arrived.
    struct PortRequest {
        ULONG code;
        std::vector<uint8_t> input;
    };
    const std::vector<PortRequest>& portRequests() const { return m_portRequests; }
    // The port driver's target refuses what is sent to it, as a removed device's does.
    void refuseSends(bool refuse) { m_lower.refusesSends = refuse; }

    PDEVICE_OBJECT classDeviceObject() { return reinterpret_cast<PDEVICE_OBJECT>(&m_classDevice); }

private:
    static void classService(PDEVICE_OBJECT deviceObject, PMOUSE_INPUT_DATA start, PMOUSE_INPUT_DATA end,
                             PULONG consumed);

    KmdfFramework m_framework;
    KmdfFramework::LowerDriver m_lower;
    NTSTATUS m_loadStatus = STATUS_SUCCESS, m_addStatus = STATUS_SUCCESS;
    int m_classDevice = 0;  // stands for the class driver's device object; only its address is used
    CONNECT_DATA m_portConnect{};  // what reached the port driver
    std::vector<Delivery> m_delivered;
    std::vector<PortRequest> m_portRequests;
};

}  // namespace windowsmodel
