#include "machine/devices/USBAccessories.h"

#include <algorithm>

#include "hypervisor/engine/VirtualMachine.h"
#include "machine/devices/DeviceLog.h"
#include "platform/dispatch/Queue.h"
#include "platform/usbhost/HostDevice.h"

namespace brisel {

USBAttacher::~USBAttacher() = default;

namespace {

class KorvaneAttacher final : public USBAttacher {
public:
    explicit KorvaneAttacher(std::weak_ptr<korvane::VirtualMachine> machine) : m_machine(std::move(machine)) {}

    void attach(const usbaccessories::Accessory& accessory, std::function<void(Handle, std::optional<std::string>)> completion) override {
        auto machine = m_machine.lock();
        if (!machine) return completion(nullptr, std::string("The virtual machine is gone."));
        std::shared_ptr<usbhost::HostDevice> host;
        try {
            host = usbhost::openDevice(accessory.bus, accessory.address);
        } catch (const std::exception& error) {
            return completion(nullptr, std::string(error.what()));
        }
        machine->attachUSBDevice(host, [completion](std::shared_ptr<korvane::VirtualMachine::USBConnection> connection,
                                                    std::exception_ptr failure) {
            if (connection) return completion(connection, std::nullopt);
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                completion(nullptr, std::string(error.what()));
            } catch (...) {
                completion(nullptr, std::string("The device couldn't be given to the virtual machine."));
            }
        });
    }

    void detach(const Handle& handle) override {
        if (auto machine = m_machine.lock())
            machine->detachUSB(std::static_pointer_cast<korvane::VirtualMachine::USBConnection>(handle));
    }

private:
    std::weak_ptr<korvane::VirtualMachine> m_machine;
};

}  // namespace

std::shared_ptr<USBAttacher> korvaneUSBAttacher(std::weak_ptr<korvane::VirtualMachine> machine) {
    return std::make_shared<KorvaneAttacher>(std::move(machine));
}

std::shared_ptr<USBAccessories> USBAccessories::make(std::shared_ptr<usbaccessories::Host> host) {
    return std::shared_ptr<USBAccessories>(new USBAccessories(std::move(host)));
}

USBAccessories::USBAccessories(std::shared_ptr<usbaccessories::Host> host) : m_host(std::move(host)) {}

USBAccessories::~USBAccessories() {
    m_registration.reset();
    m_plugWatch.reset();
}

void USBAccessories::changed(ObservationSubject& subject) {
    subject.changed();
    if (onChange) onChange();
}

void USBAccessories::changed(ObservationSubject& subject, ObservationSubject& also) {
    also.changed();
    changed(subject);
}

void USBAccessories::startListening(std::shared_ptr<USBAttacher> machine, HostKind kind) {
    m_machine = std::move(machine);
    m_kind = kind;
    if (isListening || m_registration) return;
    const auto& capabilities = usbaccessories::Capabilities::process();
    if (!capabilities.hasAccessoryManager) return;
    if (!capabilities.claimsAccessories) {
        if (m_problem != noEntitlementProblem) {
            m_problem = noEntitlementProblem;
            changed(m_problemObserved);
        }
        return;
    }
    std::weak_ptr<USBAccessories> weak = weak_from_this();
    auto onMain = [weak](auto work) {
        dispatch::main().async([weak, work] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    m_plugWatch = m_host->watchPlugging(
        [onMain](const usbaccessories::Accessory& accessory) {
            onMain([accessory](USBAccessories& self) {
                self.m_plugged = Device{accessory.id, accessory.name, usbaccessories::isBluetooth(accessory)};
                self.changed(self.m_pluggedObserved);
            });
        },
        [onMain](const std::string& id) {
            onMain([id](USBAccessories& self) {
                if (self.m_plugged && self.m_plugged->id == id) {
                    self.m_plugged.reset();
                    self.changed(self.m_pluggedObserved);
                }
            });
        });
    m_registration = m_host->registerListener(
        [onMain](const usbaccessories::Accessory& accessory) { onMain([accessory](USBAccessories& self) { self.offered(accessory); }); },
        [onMain](const std::string& id) { onMain([id](USBAccessories& self) { self.withdrawn(id); }); });
    isListening = true;
}

void USBAccessories::offered(const usbaccessories::Accessory& accessory) {
    if (!m_registration || !m_machine) return;
    Device device{accessory.id, accessory.name, usbaccessories::isBluetooth(accessory)};
    std::weak_ptr<USBAccessories> weak = weak_from_this();
    m_machine->attach(accessory, [weak, device](USBAttacher::Handle handle, std::optional<std::string> problem) {
        dispatch::main().async([weak, device, handle, problem] {
            auto self = weak.lock();
            if (!self) return;
            if (!handle) {
                deviceLog("USB: " + device.name + " wasn't given to the VM: " + problem.value_or(""));
                self->m_problem = problem;
                self->changed(self->m_problemObserved);
                return;
            }
            if (!self->m_registration) {  // stopped meanwhile
                if (self->m_machine) self->m_machine->detach(handle);
                return;
            }
            self->m_attached.push_back({device, handle});
            self->m_devices.push_back(device);
            bool hadProblem = self->m_problem.has_value();
            self->m_problem.reset();
            if (hadProblem) self->changed(self->m_devicesObserved, self->m_problemObserved);
            else self->changed(self->m_devicesObserved);
        });
    });
}

void USBAccessories::withdrawn(const std::string& id) {
    auto found = std::find_if(m_attached.begin(), m_attached.end(), [&](auto& a) { return a.device.id == id; });
    if (found == m_attached.end()) return;
    if (m_machine) m_machine->detach(found->handle);
    m_attached.erase(found);
    std::erase_if(m_devices, [&](auto& d) { return d.id == id; });
    changed(m_devicesObserved);
}

void USBAccessories::stopListening(std::function<void()> completion) {
    m_registration.reset();
    isListening = false;
    dispatch::main().async([completion = std::move(completion)] {
        if (completion) completion();
    });
}

void USBAccessories::stopPlugWatch() { m_plugWatch.reset(); }

void USBAccessories::dismissPlugged() {
    if (!m_plugged) return;
    m_plugged.reset();
    changed(m_pluggedObserved);
}

void USBAccessories::detachAll(std::function<void()> completion) {
    auto attached = std::move(m_attached);
    m_attached.clear();
    for (auto& entry : attached)
        if (m_machine) m_machine->detach(entry.handle);
    if (!m_devices.empty()) {
        m_devices.clear();
        changed(m_devicesObserved);
    }
    if (completion) completion();
}

void USBAccessories::releaseAll(std::function<void()> completion) {
    auto attached = std::move(m_attached);
    m_attached.clear();
    for (auto& entry : attached)
        if (m_machine) m_machine->detach(entry.handle);
    m_devices.clear();
    changed(m_devicesObserved);
    if (completion) completion();
}

}  // namespace brisel
