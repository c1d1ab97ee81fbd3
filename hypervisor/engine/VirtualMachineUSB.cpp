// The facade's USB side: devices plugged through it survive machines (every new machine gets them
// again), passed-through host devices, the USB disk, the camera and the Bluetooth dongle.
#include "hypervisor/engine/VirtualMachine.h"

#include "hypervisor/bluetooth/BluetoothController.h"
#include "hypervisor/engine/Machine.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/usb/CameraFeed.h"
#include "hypervisor/usb/USBBluetooth.h"
#include "hypervisor/usb/USBCamera.h"
#include "hypervisor/usb/USBPassthroughDevice.h"
#include "hypervisor/usb/USBStorage.h"
#include "hypervisor/usb/XHCIController.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>

namespace korvane {

std::vector<std::shared_ptr<VirtualMachine::USBConnection>> VirtualMachine::usbConnections() const {
    std::lock_guard guard(m_lock);
    return m_usbConnections;
}

void VirtualMachine::plugConnections(Machine& machine, const std::vector<std::shared_ptr<USBConnection>>& connections) {
    XHCIController& usb = machine.usb();
    for (const auto& connection : connections)
        if (!usb.attachDevice(connection->device)) writeTrace("korvane", "no USB port left for a device");
}

std::shared_ptr<VirtualMachine::USBConnection> VirtualMachine::plugUSBDevice(std::shared_ptr<USBDevice> device) {
    auto connection = std::make_shared<USBConnection>(std::move(device));
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_usbConnections.push_back(connection);
        machine = m_machine;
    }
    if (!machine || machine->usb().attachDevice(connection->device)) return connection;
    {
        std::lock_guard guard(m_lock);
        std::erase(m_usbConnections, connection);
    }
    throw USBError(USBError::Kind::noFreePort);
}

void VirtualMachine::attachUSBDevice(std::shared_ptr<usbhost::HostDevice> host,
                                     std::function<void(std::shared_ptr<USBConnection>, std::exception_ptr)> completion) {
    auto device = std::make_shared<USBPassthroughDevice>(std::move(host));
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    dispatch::global().async([weak, device, completion = std::move(completion)] {
        (void)device->waitForAnswer(2.0);  // traced either way; plugged in anyway
        auto self = weak.lock();
        if (!self) return;
        try {
            auto connection = self->plugUSBDevice(device);
            if (completion) completion(connection, nullptr);
        } catch (...) {
            if (completion) completion(nullptr, std::current_exception());
        }
    });
}

std::shared_ptr<VirtualMachine::USBConnection> VirtualMachine::plugUSBDisk(const std::filesystem::path& file) {
    return plugUSBDevice(std::make_shared<USBStorage>(file, false, 5, "Brisel USB Disk"));
}

void VirtualMachine::unplug(const std::shared_ptr<USBConnection>& connection) {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        std::erase(m_usbConnections, connection);
        machine = m_machine;
    }
    if (machine) {
        XHCIController& usb = machine->usb();
        std::lock_guard guard(usb.lock);
        usb.detachDevice(connection->device);
    }
}

void VirtualMachine::detachUSB(const std::shared_ptr<USBConnection>& connection) {
    if (!connection) return;
    unplug(connection);
    if (auto passthrough = std::dynamic_pointer_cast<USBPassthroughDevice>(connection->device)) {
        passthrough->stopTransfers();
        std::lock_guard guard(passthrough->lock);
        passthrough->closeInterfaces();
        passthrough->close();
    }
}

// The camera's host feed stops, and the guest's stream is forgotten with the picture in progress.
void VirtualMachine::endCameraStream(USBCamera& camera) {
    std::lock_guard guard(camera.lock);
    camera.stopFeed();
    camera.committed.reset();
    camera.resetStream();
}

void VirtualMachine::setCamera(std::shared_ptr<CameraFeed> feed) {
    std::optional<std::pair<std::shared_ptr<USBCamera>, std::shared_ptr<USBConnection>>> current;
    {
        std::lock_guard guard(m_lock);
        current = m_camera;
    }
    if (current && feed) {
        std::lock_guard guard(current->first->lock);
        current->first->setFeed(std::move(feed));
        return;
    }
    if (current) {
        {
            std::lock_guard guard(m_lock);
            m_camera.reset();
        }
        detachUSB(current->second);
        endCameraStream(*current->first);
        return;
    }
    if (!feed) return;
    auto camera = std::make_shared<USBCamera>(std::move(feed));
    bool paused;
    {
        std::lock_guard guard(m_lock);
        paused = m_machine && m_isPaused;
    }
    if (paused) {
        std::lock_guard guard(camera->lock);
        camera->setHeld(true);
    }
    auto connection = plugUSBDevice(camera);
    std::lock_guard guard(m_lock);
    m_camera = std::make_pair(camera, connection);
}

void VirtualMachine::setBluetooth(std::shared_ptr<BluetoothRadio> radio, std::array<uint8_t, 6> address) {
    std::optional<std::pair<std::shared_ptr<USBBluetooth>, std::shared_ptr<USBConnection>>> current;
    {
        std::lock_guard guard(m_lock);
        current = std::move(m_bluetooth);
        m_bluetooth.reset();
    }
    if (current) {
        detachUSB(current->second);
        current->first->controller()->resetLinks();
    }
    if (!radio) return;
    auto dongle = std::make_shared<USBBluetooth>(std::move(radio), address, BluetoothMode::fromEnvironment);
    bool paused;
    {
        std::lock_guard guard(m_lock);
        paused = m_machine && m_isPaused;
    }
    if (paused) dongle->controller()->setPaused(true);
    auto connection = plugUSBDevice(dongle);
    std::lock_guard guard(m_lock);
    m_bluetooth = std::make_pair(dongle, connection);
}

}  // namespace korvane
