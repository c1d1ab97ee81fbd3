// The snapshot operations that run as coroutine tasks. They live apart so that fuzzing builds can
// leave this file without the undefined-behaviour checks, which clang 14 cannot apply to coroutines.
#include "shared/model/MachineSnapshots.h"

#include "platform/dispatch/Queue.h"

namespace brisel::MachineSnapshots {

namespace fs = std::filesystem;

dispatch::Task<MachineSnapshot> takeWithMachineFiles(std::string name, fs::path machineFolder, GuestOS guest,
                                                     std::optional<std::vector<uint8_t>> screen,
                                                     std::vector<std::string> agents, std::optional<AgentCall> call,
                                                     std::shared_ptr<SnapshotWork> work) {
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::utility));
    co_return take(name, machineFolder, guest, screen, agents, call, [&](const fs::path& hidden) {
        copyMachineFiles(machineFolder, hidden, guest, work.get());
    });
}

dispatch::Task<void> reportProgress(std::shared_ptr<SnapshotWork> work, std::function<void(double, bool)> report) {
    for (;;) {
        if (co_await dispatch::isCancelled()) co_return;
        auto [fraction, indeterminate] = progressOf(*work);
        report(fraction, indeterminate);
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(500));
        } catch (const dispatch::Cancelled&) {
            co_return;
        }
    }
}

}  // namespace brisel::MachineSnapshots
