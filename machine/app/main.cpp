// BriselMachine: the machine process, and the brisel command when started by that name.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#ifdef BRISEL_HAS_KORVANE
#include "hypervisor/engine/SerialConsole.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "shared/model/LinuxBootEntry.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>
#endif
#ifdef BRISEL_HAS_CONTAINERS
#include "machine/containers/engine/DockerEngine.h"

#include <string>
#include <vector>
#endif

namespace {

std::string_view baseName(const char* path) {
    std::string_view name(path);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name;
}

int usage(std::string_view program, FILE* out, int status) {
    if (program == "brisel") {
        std::fprintf(out, "usage: brisel <command> [arguments]\n");
    } else {
        std::fprintf(out,
                     "usage: BriselMachine --machine <bundle folder> [--base <folder>] [--show] [--recovery]\n"
                     "                     [--by-agent] [--in-background]\n"
                     "       BriselMachine --cli <command> [arguments]\n");
#ifdef BRISEL_HAS_KORVANE
        std::fprintf(out,
                     "       BriselMachine [--serial] [--firmware <file>] [--cpus <count>] [--memory <MiB>]\n"
                     "                     [--variables <file>] [--disk <QCOW2 or raw image>]\n"
                     "                     [--kernel-arguments <text> [--boot-file <path on its EFI partition>]]\n"
                     "           boots UEFI firmware (by default Debian's AArch64 build) on a Korvane machine\n"
                     "           with its serial console in this terminal; Ctrl-] halts the machine.\n"
                     "           This is what BriselMachine does without arguments.\n");
#endif
    }
    return status;
}

#ifdef BRISEL_HAS_KORVANE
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

// The serial-console mode: argv[first...] are its options.
int serialConsole(std::string_view program, int argc, char** argv, int first) {
    korvane::SerialConsoleOptions options;
    std::string bootFile = "\\vmlinuz";
    std::optional<std::string> kernelArguments;
    for (int i = first; i < argc; ++i) {
        std::string_view option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--serial") continue;
        if (!hasValue) return usage(program, stderr, 2);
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
            return usage(program, stderr, 2);
        }
    }
    if (kernelArguments) {
        options.prepare = [bootFile, arguments = *kernelArguments](const std::string& disk, const std::string& variables) {
            writeBootEntry(disk, variables, bootFile, arguments);
        };
    }
    return korvane::runOnSerialConsole(options);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::string_view program = baseName(argv[0]);
#ifdef BRISEL_HAS_CONTAINERS
    // "--containers" anywhere makes this process the container engine.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--containers")
            return brisel::containers::DockerEngine::main(std::vector<std::string>(argv + 1, argv + argc));
    }
#endif
#ifdef BRISEL_HAS_KORVANE
    if (program != "brisel") {
        if (argc < 2) return serialConsole(program, argc, argv, 1);
        for (std::string_view option : {"--serial", "--firmware", "--cpus", "--memory", "--variables", "--disk"})
            if (option == argv[1]) return serialConsole(program, argc, argv, 1);
    }
#endif
    // When "--machine <bundle>" is served here, the bundle is read through
    // MachineConfigFile::read (or update) before anything else touches its files: that rolls back a
    // revert a killed process left half done, which would otherwise boot one snapshot's disks with
    // another's configuration.
    if (argc < 2) return usage(program, stderr, 2);
    std::string_view first = argv[1];
    if (first == "-h" || first == "--help" || first == "help") return usage(program, stdout, 0);
    return usage(program, stderr, 2);
}
