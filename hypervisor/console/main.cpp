// korvane-console: boots UEFI firmware on a Korvane machine with its serial console in this
// terminal. A developer's tool for firmware and engine debugging; the tests of the engine use it too.
#include "hypervisor/engine/SerialConsole.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "shared/model/LinuxBootEntry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage(FILE* out, int status) {
    std::fprintf(out,
                 "usage: korvane-console [--firmware <file>] [--cpus <count>] [--memory <MiB>]\n"
                 "                       [--variables <file>] [--disk <QCOW2 or raw image>]\n"
                 "                       [--kernel-arguments <text> [--boot-file <path on its EFI partition>]]\n"
                 "    boots UEFI firmware (by default Debian's AArch64 build) on a Korvane machine\n"
                 "    with its serial console in this terminal; Ctrl-] halts the machine.\n");
    return status;
}

template <class Number>
bool parseNumber(const char* text, Number& value) {
    std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    return error == std::errc() && end == view.data() + view.size();
}

// The firmware's first boot entry: `bootFile` of the disk's EFI System Partition, started with the
// kernel arguments (the Linux kernel's EFI stub takes them as its command line).
void writeBootEntry(const std::string& disk, const std::string& variables, const std::string& bootFile,
                    const std::string& arguments) {
    if (disk.empty()) throw std::runtime_error("Kernel arguments need a disk to boot from.");
    auto opened = korvane::QCOW2Disk::open(disk);
    auto read = [&](uint64_t offset, uint64_t count) {
        std::vector<uint8_t> bytes;
        if (offset >= opened->size) return bytes;
        bytes.resize(size_t(std::min<uint64_t>(count, opened->size - offset)));
        if (!opened->readBuffer(bytes.data(), bytes.size(), offset)) throw std::runtime_error("The disk " + disk + " can't be read.");
        return bytes;
    };
    auto loader = brisel::LinuxBootEntry::loaderAt(read, bootFile, "Linux (" + bootFile + ")");
    opened->close();
    if (!loader) throw std::runtime_error("The disk " + disk + " has no EFI System Partition to boot from.");
    loader->arguments = arguments;
    brisel::LinuxBootEntry::setBootEntry(variables, *loader);
}

int serialConsole(int argc, char** argv) {
    korvane::SerialConsoleOptions options;
    std::string bootFile = "\\vmlinuz";
    std::optional<std::string> kernelArguments;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "-h" || option == "--help") return usage(stdout, 0);
        if (!hasValue) return usage(stderr, 2);
        const char* value = argv[++i];
        uint64_t number = 0;
        if (option == "--firmware") {
            options.firmwarePath = value;
        } else if (option == "--variables") {
            options.variablesPath = value;
        } else if (option == "--disk") {
            options.diskPath = value;
        } else if (option == "--boot-file") {
            bootFile = value;
        } else if (option == "--kernel-arguments") {
            kernelArguments = value;
        } else if (option == "--cpus" && parseNumber(value, number) && number >= 1 && number <= 64) {
            options.cpuCount = int64_t(number);
        } else if (option == "--memory" && parseNumber(value, number) && number >= 64 && number <= (uint64_t(1) << 20)) {
            options.ramSize = number << 20;
        } else {
            return usage(stderr, 2);
        }
    }
    if (kernelArguments) {
        options.prepare = [bootFile, arguments = *kernelArguments](const std::string& disk, const std::string& variables) {
            writeBootEntry(disk, variables, bootFile, arguments);
        };
    }
    return korvane::runOnSerialConsole(options);
}
}  // namespace

int main(int argc, char** argv) { return serialConsole(argc, argv); }
