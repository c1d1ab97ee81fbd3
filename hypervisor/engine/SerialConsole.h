#pragma once
// Boots a firmware image on a Korvane machine with its PL011 serial console in this terminal:
// what the guest prints goes to standard output, keys typed go to the guest. Ctrl-] halts it.
#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

struct SerialConsoleOptions {
    std::string firmwarePath = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd";
    std::string variablesPath;  // empty: a file in the user's scratch folder
    int64_t cpuCount = 1;
    uint64_t ramSize = uint64_t(1) << 30;
    std::string diskPath;  // a QCOW2 disk behind the NVMe controller; empty: none
    // With arguments, the firmware's first boot entry starts this file of the disk's EFI system
    // partition with them (the Linux kernel's EFI stub takes them as its command line).
    std::string bootFile = "\\vmlinuz";
    std::optional<std::string> kernelArguments;
};

// The process's exit status: 0 when the guest powered off or reset, 1 when it failed.
int runOnSerialConsole(const SerialConsoleOptions& options);

}  // namespace korvane
