#pragma once
// Awaiting one operation of the framework machine from a session's coroutine: the awaiter carries the
// operation, so no coroutine frame owns a copy of it. Build it in a statement of its own and then
// co_await the variable: GCC 12 destroys the temporaries of a full expression holding co_await twice.
#include "platform/dispatch/Task.h"
#include "platform/virtualization/VirtualMachine.h"

#include <functional>
#include <optional>

namespace brisel {

inline auto machineOperation(std::function<void(virtualization::VirtualMachine::Completion)> operation) {
    return dispatch::completion<std::optional<virtualization::MachineError>>(
        [operation = std::move(operation)](dispatch::Resume<std::optional<virtualization::MachineError>> resume) {
            operation([resume](std::optional<virtualization::MachineError> result) { resume(std::move(result)); });
        });
}

}  // namespace brisel
