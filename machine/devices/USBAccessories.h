#pragma once
// USB pass-through of the host's accessories to a machine: the devices the host's accessory manager
// offers are attached to the machine, the one plugged in last is shown until dismissed or unplugged.
// Main queue only; handlers run there.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usbaccessories/USBAccessoryHost.h"
#include "shared/observation/Observable.h"

namespace korvane {
class VirtualMachine;
}

namespace brisel {

// What gives a host device to a machine.
class USBAttacher {
public:
    using Handle = std::shared_ptr<void>;
    virtual ~USBAttacher();
    // The completion (any thread) gets the attachment, or a sentence saying why there is none.
    virtual void attach(const usbaccessories::Accessory& accessory, std::function<void(Handle, std::optional<std::string>)> completion) = 0;
    virtual void detach(const Handle& handle) = 0;
};

// Korvane's machine, through its USB pass-through.
std::shared_ptr<USBAttacher> korvaneUSBAttacher(std::weak_ptr<korvane::VirtualMachine> machine);

class USBAccessories : public std::enable_shared_from_this<USBAccessories> {
public:
    enum class HostKind { framework, korvane };
    struct Device {
        std::string id;
        std::string name;
        bool isBluetooth = false;
        bool operator==(const Device&) const = default;
    };
    static constexpr const char* noEntitlementProblem = "USB devices need a Brisel build signed with Claim USB Accessory.";

    static std::shared_ptr<USBAccessories> make(std::shared_ptr<usbaccessories::Host> host = usbaccessories::Host::system());
    ~USBAccessories();

    // Observable: an ObservedUpdate that reads them runs again when they change; onChange as well.
    const std::vector<Device>& devices() const {
        m_devicesObserved.accessed();
        return m_devices;
    }
    const std::optional<std::string>& problem() const {
        m_problemObserved.accessed();
        return m_problem;
    }
    const std::optional<Device>& plugged() const {
        m_pluggedObserved.accessed();
        return m_plugged;
    }
    std::function<void()> onChange;
    // True while registered with the accessory manager; the caller sets it false before stopListening.
    bool isListening = false;

    void startListening(std::shared_ptr<USBAttacher> machine, HostKind kind);
    void stopListening(std::function<void()> completion);
    void stopPlugWatch();
    // Stops waiting for the plugged device's end and forgets it.
    void dismissPlugged();
    // Detaches every attached device in turn; then, when the list was not empty, empties it and calls onChange.
    void detachAll(std::function<void()> completion);
    // Detaches every attached device, empties the list and calls onChange.
    void releaseAll(std::function<void()> completion);

private:
    struct Attached {
        Device device;
        USBAttacher::Handle handle;
    };
    explicit USBAccessories(std::shared_ptr<usbaccessories::Host> host);
    void offered(const usbaccessories::Accessory& accessory);
    void withdrawn(const std::string& id);
    // Tells the observers of the fields that changed, then onChange.
    void changed(ObservationSubject& subject);
    void changed(ObservationSubject& subject, ObservationSubject& also);

    std::shared_ptr<usbaccessories::Host> m_host;
    std::shared_ptr<USBAttacher> m_machine;
    HostKind m_kind = HostKind::korvane;
    std::unique_ptr<usbaccessories::Watch> m_registration;
    std::unique_ptr<usbaccessories::Watch> m_plugWatch;
    std::vector<Device> m_devices;
    std::vector<Attached> m_attached;
    std::optional<std::string> m_problem;
    std::optional<Device> m_plugged;
    ObservationSubject m_devicesObserved;
    ObservationSubject m_problemObserved;
    ObservationSubject m_pluggedObserved;
};

}  // namespace brisel
