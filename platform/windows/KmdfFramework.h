#pragma once
// The driver framework of the Windows model: it loads a filter driver, adds its device on top of
// a lower driver the test provides, and delivers internal device-control requests to the
// device's default queue as Windows would. It checks what the framework checks: configuration
// records of the right size, calls at allowed interrupt levels, context types that match, every
// request completed or passed on exactly once.
#include "platform/windows/Kmdf.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace windowsmodel {

class KmdfFramework {
public:
    using DriverEntry = NTSTATUS (*)(PDRIVER_OBJECT, PCUNICODE_STRING);

    // The driver below the device: it gets what the device sends down and answers with a status.
    struct LowerDriver {
        std::function<NTSTATUS(ULONG code, std::vector<uint8_t>& input)> request;
        bool refusesSends = false;  // its target won't take requests (removed, stopped)
    };

    // What the driver asked for when it made its device and queue.
    struct DeviceFacts {
        bool filter = false;
        ULONG deviceType = 0;
        const char* contextName = nullptr;
        size_t contextSize = 0;
        WDF_EXECUTION_LEVEL executionLevel = WdfExecutionLevelInvalid;
        WDF_SYNCHRONIZATION_SCOPE synchronizationScope = WdfSynchronizationScopeInvalid;
        bool hasDefaultQueue = false;
        WDF_IO_QUEUE_DISPATCH_TYPE dispatchType = WdfIoQueueDispatchInvalid;
        WDF_TRI_STATE powerManaged = WdfFalse;
        ULONG presentedLimit = 0;
    };

    KmdfFramework();
    ~KmdfFramework();
    KmdfFramework(const KmdfFramework&) = delete;
    KmdfFramework& operator=(const KmdfFramework&) = delete;

    // The framework that the driver's calls reach (the one made last and not yet ended).
    static KmdfFramework& current();

    NTSTATUS loadDriver(DriverEntry entry);
    NTSTATUS addDevice(LowerDriver& lower);
    const DeviceFacts& device() const;
    PDEVICE_OBJECT deviceObject() const;

    // An internal device-control request from above: the status it completed with, here or below.
    NTSTATUS internalDeviceControl(ULONG code, std::vector<uint8_t>& input);

    struct State;
    State& state() { return *m_state; }

private:
    std::unique_ptr<State> m_state;
    KmdfFramework* m_previous;
};

}  // namespace windowsmodel
