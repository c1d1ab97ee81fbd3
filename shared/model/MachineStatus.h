#pragma once
// A machine's state as its process reports it, and the progress of an install or download.
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// In this order; the raw words equal the names.
enum class MachineStatus { stopped, suspended, starting, running, paused, saving, stopping, takingSnapshot, reverting };

std::string_view rawValue(MachineStatus status);
std::optional<MachineStatus> machineStatus(std::string_view word);
// Starting, saving, stopping, taking a snapshot or reverting: a change is under way.
bool isBusy(MachineStatus status);
// The status word shown for a status ("Starting…", with the single ellipsis character).
std::string title(MachineStatus status);
// The title, then a space and the detail when there is one; else the title alone without a fraction;
// else the title, a space and the fraction as a whole percentage in the user's locale.
std::string progressText(const std::string& title, std::optional<double> fraction, const std::optional<std::string>& detail);

struct InstallStatus {
    std::string title;
    std::optional<double> fraction;  // 0 to 1; none while it cannot be measured
    std::optional<std::string> detail;
    friend bool operator==(const InstallStatus&, const InstallStatus&) = default;

    // "Installing macOS… 40%": progressText of the fields.
    std::string percentText() const;
};

}  // namespace brisel
