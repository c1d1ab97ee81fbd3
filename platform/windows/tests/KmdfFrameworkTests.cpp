// The framework model catches the faults a filter driver can make against the kernel's rules, so
// that a driver test that passes with no fault means something.
#include "platform/windows/KmdfFramework.h"
#include "platform/windows/MouseStack.h"
#include "platform/windows/WindowsKernel.h"

#include <gtest/gtest.h>

using windowsmodel::KmdfFramework;
using windowsmodel::MouseStack;
using windowsmodel::WindowsKernel;

namespace {

// Small drivers with one fault each; their queue does what `behaviour` says with every request.
enum class Behaviour { complete, completeTwice, keep, sendWithCompletion };
Behaviour g_behaviour = Behaviour::complete;
bool g_createAtDispatch = false;

struct Context {
    int value;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(Context, GetContext)

void queueHandler(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) {
    WDF_REQUEST_SEND_OPTIONS options;
    switch (g_behaviour) {
    case Behaviour::complete: WdfRequestComplete(request, STATUS_SUCCESS); break;
    case Behaviour::completeTwice:
        WdfRequestComplete(request, STATUS_SUCCESS);
        WdfRequestComplete(request, STATUS_SUCCESS);
        break;
    case Behaviour::keep: break;
    case Behaviour::sendWithCompletion:
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)), &options);
        break;
    }
}

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WdfFdoInitSetFilter(init);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WDF_GET_CONTEXT_TYPE_INFO(Context));
    WDFDEVICE device;
    NTSTATUS status;
    if (g_createAtDispatch) {
        WindowsKernel::AtLevel dispatch(DISPATCH_LEVEL);
        status = WdfDeviceCreate(&init, &attributes, &device);
    } else {
        status = WdfDeviceCreate(&init, &attributes, &device);
    }
    if (!NT_SUCCESS(status)) return status;
    if (init != nullptr) return STATUS_INVALID_PARAMETER;  // the framework took the init record
    if (GetContext(device)->value != 0) return STATUS_INVALID_PARAMETER;  // contexts start zeroed
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoInternalDeviceControl = queueHandler;
    return WdfIoQueueCreate(device, &config, nullptr, nullptr);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, deviceAdd);
    return WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
}

NTSTATUS entryWithoutFramework(PDRIVER_OBJECT, PCUNICODE_STRING) { return STATUS_SUCCESS; }

TEST(KmdfFramework, FaultsOfADriverAreRecorded) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool createAtDispatch;
        const char* fault;  // a word of the expected fault, or null for none
    };
    const Case cases[] = {
        {"sound", Behaviour::complete, false, nullptr},
        {"completed twice", Behaviour::completeTwice, false, "completed after it was finished"},
        {"kept", Behaviour::keep, false, "neither completed nor sent on"},
        {"sent with a completion", Behaviour::sendWithCompletion, false, "completion the model does not run"},
        {"device made at dispatch level", Behaviour::complete, true, "WdfDeviceCreate called at interrupt level 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowsKernel::takeFaults();
        g_behaviour = c.behaviour;
        g_createAtDispatch = c.createAtDispatch;
        MouseStack stack(&driverEntry);
        ASSERT_EQ(stack.addStatus(), STATUS_SUCCESS);
        stack.internalRequest(0xF0003, {1});
        const auto faults = WindowsKernel::takeFaults();
        if (!c.fault) {
            EXPECT_TRUE(faults.empty());
            continue;
        }
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
    }
    g_behaviour = Behaviour::complete;
    g_createAtDispatch = false;
}

TEST(KmdfFramework, AnEntryThatMakesNoFrameworkDriverIsAFault) {
    WindowsKernel::takeFaults();
    KmdfFramework framework;
    EXPECT_EQ(framework.loadDriver(&entryWithoutFramework), STATUS_SUCCESS);
    KmdfFramework::LowerDriver lower;
    EXPECT_EQ(framework.addDevice(lower), STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(WindowsKernel::takeFaults().size(), 1u);
}

TEST(KmdfFramework, PacketsBeforeAnyConnectAreAFault) {
    WindowsKernel::takeFaults();
    MouseStack stack(&driverEntry);
    std::vector<MOUSE_INPUT_DATA> packets(1);
    EXPECT_EQ(stack.report(packets), 0u);
    EXPECT_EQ(WindowsKernel::takeFaults().size(), 1u);
}

}  // namespace
