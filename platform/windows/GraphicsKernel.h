#pragma once
// The graphics kernel of the Windows model: it loads a display driver, keeps the entry points the
// driver registered, and calls them as Windows does for each display device the PCI bus offers
// (add, remove, unload). The bus driver below the device is modelled by the PnP dispatch entry of
// its driver object, which a display driver may hook.
#include "platform/windows/Dxgk.h"

#include <memory>
#include <string>
#include <vector>

namespace windowsmodel {

class FakeVirtioGpu;

class GraphicsKernel {
public:
    using DriverEntry = NTSTATUS (*)(PDRIVER_OBJECT, PCUNICODE_STRING);

    // `registryPath` is the driver's service key, as DriverEntry receives it.
    explicit GraphicsKernel(std::u16string registryPath = u"\\Registry\\Machine\\System\\Services\\guestgpu3d");
    ~GraphicsKernel();
    GraphicsKernel(const GraphicsKernel&) = delete;
    GraphicsKernel& operator=(const GraphicsKernel&) = delete;

    // The graphics kernel that DxgkInitialize reaches (the one made last and not yet ended).
    static GraphicsKernel& current();

    NTSTATUS loadDriver(DriverEntry entry);
    // What DxgkInitialize was given, and its answer (the version must be one this model speaks).
    const DRIVER_INITIALIZATION_DATA& ddis() const;
    NTSTATUS initialize(PDRIVER_OBJECT driverObject, const DRIVER_INITIALIZATION_DATA& data);

    // A device object of the PCI bus driver for one display function; a driver hooks its PnP entry.
    PDEVICE_OBJECT physicalDevice(int index);
    PDRIVER_OBJECT busDriver();
    // The bus driver's own PnP routine: counts the requests it gets.
    static NTSTATUS busPnpDispatch(PDEVICE_OBJECT device, PIRP irp);
    int busPnpRequests() const;

    NTSTATUS addDevice(int index, PVOID* context);
    // Starts the device with `device` as its PCI function: its BARs and a message-signalled
    // interrupt as the translated resources, the graphics kernel's callbacks in the interface.
    NTSTATUS startDevice(PVOID context, FakeVirtioGpu& device, ULONG* views, ULONG* children);
    NTSTATUS stopDevice(PVOID context);
    NTSTATUS queryChildRelations(PVOID context, DXGK_CHILD_DESCRIPTOR* relations, ULONG size);
    NTSTATUS queryChildStatus(PVOID context, DXGK_CHILD_STATUS* status);
    NTSTATUS queryDeviceDescriptor(PVOID context, ULONG child, DXGK_DEVICE_DESCRIPTOR* descriptor);
    // What the driver reported through DxgkCbIndicateChildStatus, and BARs it still has mapped.
    std::vector<DXGK_CHILD_STATUS> childStatusReports() const;
    int mappedBars() const;
    NTSTATUS removeDevice(PVOID context);
    void unload();

    const std::u16string& registryPath() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
    GraphicsKernel* m_previous;
};

}  // namespace windowsmodel
