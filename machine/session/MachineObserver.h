#pragma once
// The framework machine's delegate for one run: passes the machine's own stops on to the session.
#include "platform/virtualization/VirtualMachine.h"

#include <functional>
#include <optional>
#include <string>

namespace brisel {

class MachineObserver final : public virtualization::VirtualMachineDelegate {
public:
    // Called on the main queue with the error, or none when the guest stopped by itself.
    std::function<void(const std::optional<std::string>& error)> onStop;

    void guestDidStop(virtualization::VirtualMachine&) override {
        if (onStop) onStop(std::nullopt);
    }
    void didStopWithError(virtualization::VirtualMachine&, const virtualization::MachineError& error) override {
        if (onStop) onStop(error.message);
    }
};

}  // namespace brisel
