#pragma once
// Boots a firmware image on a Korvane machine with its PL011 serial console in this terminal:
// what the guest prints goes to standard output, keys typed go to the guest. Ctrl-] halts it.
#include <cstdint>
#include <functional>
#include <string>

namespace korvane {

struct SerialConsoleOptions {
    std::string firmwarePath = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd";
    std::string variablesPath;  // empty: a file in the user's scratch folder
    int64_t cpuCount = 1;
    uint64_t ramSize = uint64_t(1) << 30;
    std::string diskPath;  // a QCOW2 disk behind the NVMe controller; empty: none
    // Called before the machine is built, with the QCOW2 disk it will use (empty: none) and its
    // variable store, for what the caller keeps in them (a boot entry, say).
    std::function<void(const std::string& disk, const std::string& variables)> prepare;
};

// The process's exit status: 0 when the guest powered off or reset, 1 when it failed.
int runOnSerialConsole(const SerialConsoleOptions& options);

}  // namespace korvane
