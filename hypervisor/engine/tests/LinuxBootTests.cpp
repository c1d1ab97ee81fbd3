// Debian's arm64 kernel boots on Korvane through the UEFI firmware from a GPT/FAT disk behind the
// NVMe controller, with the machine's default devices, and runs the checks of linuxguest/init:
// CPUs, a parallel job, the disk, DHCP and an HTTP fetch from this host, the display, SMBIOS, and
// the kernel's own warnings, and the USB keyboard, tablet and mouse as input devices. The machine
// runs in korvane-console, the engine with its serial console, as a user would start it.
#include "foundation/SHA.h"
#include "hypervisor/network/tests/LoopbackHTTPServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path guest = BRISEL_TEST_GUEST;
const fs::path makeGuest = fs::path(LINUX_GUEST_DIR) / "make-guest.sh";

std::string hexOf(const std::vector<uint8_t>& digest) {
    std::string out;
    char two[3];
    for (uint8_t byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        out += two;
    }
    return out;
}

struct MachineRun {
    int status = -1;  // exit status, or -1 when killed at the time limit
    std::string console;
};

// Runs korvane-console with `arguments`, its output collected, killed after `limit`.
MachineRun runMachine(const std::vector<std::string>& arguments, const fs::path& output, std::chrono::seconds limit) {
    std::vector<char*> argv;
    std::vector<std::string> all = {KORVANE_CONSOLE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    MachineRun run;
    int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    std::ifstream in(output, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    run.console = text.str();
    return run;
}

// The guest's results: "korvane-check: <name> <value>" lines, every value of a name in order.
std::multimap<std::string, std::string> checks(const std::string& console) {
    std::multimap<std::string, std::string> out;
    std::istringstream lines(console);
    const std::string marker = "korvane-check: ";
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + marker.size());
        auto space = rest.find(' ');
        out.emplace(rest.substr(0, space), space == std::string::npos ? "" : rest.substr(space + 1));
    }
    return out;
}

std::string value(const std::multimap<std::string, std::string>& found, const std::string& name) {
    auto it = found.find(name);
    return it == found.end() ? "(missing)" : it->second;
}

// One boot of the test guest serves every test of this file: its results and what it was checked
// against.
struct GuestBoot {
    std::string skipped;  // why the guest could not run here, or empty
    MachineRun run;
    std::multimap<std::string, std::string> found;
    std::string knownDigest, fetchedDigest;
    int requests = 0;
};

const GuestBoot& bootGuest() {
    static const GuestBoot boot = [] {
        GuestBoot result;
        if (!fs::exists(guest / "vmlinuz")) {
            result.skipped = "the test guest is not in " + guest.string() + " (scripts/setup fetches it)";
            return result;
        }
        if (!fs::exists("/usr/share/qemu-efi-aarch64/QEMU_EFI.fd")) {
            result.skipped = "the UEFI firmware is not installed";
            return result;
        }
        fs::path folder = fs::temp_directory_path() / ("korvane-linux-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        struct Cleanup {
            fs::path path;
            ~Cleanup() { fs::remove_all(path); }
        } cleanup{folder};

        korvane::test::LoopbackHTTPServer server;  // the guest fetches GET /bytes/300000
        EXPECT_NE(server.port, 0);

        std::string command = makeGuest.string() + " " + guest.string() + " " + folder.string() + " " +
                              std::to_string(server.port);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;

        result.run = runMachine({"--disk", (folder / "disk.raw").string(), "--cpus", "4", "--memory", "1024", "--variables",
                                 (folder / "variables.fd").string(), "--kernel-arguments",
                                 "console=ttyAMA0 initrd=\\initrd.img"},
                                folder / "console.txt", 480s);
        result.found = checks(result.run.console);
        result.knownDigest = hexOf(brisel::shaDigestOfFile(brisel::SHAAlgorithm::sha256, folder / "known.bin"));
        auto body = korvane::test::transferPattern(300000);
        result.fetchedDigest = hexOf(brisel::shaDigest(brisel::SHAAlgorithm::sha256, std::span<const uint8_t>(body)));
        result.requests = server.requests.load();
        return result;
    }();
    return boot;
}

std::string tailOf(const std::string& console) { return console.substr(console.size() > 6000 ? console.size() - 6000 : 0); }

TEST(LinuxBoot, DebianKernelBootsRunsItsChecksAndPowersOff) {
    const GuestBoot& boot = bootGuest();
    if (!boot.skipped.empty()) GTEST_SKIP() << boot.skipped;
    const MachineRun& run = boot.run;
    const auto& found = boot.found;
    std::string tail = tailOf(run.console);
    ASSERT_EQ(found.count("init"), 1u) << "the kernel never ran /init:\n" << tail;
    EXPECT_EQ(value(found, "cpus"), "4");
    EXPECT_EQ(found.count("job"), 4u) << "one busybox job per CPU";
    EXPECT_EQ(found.count("jobs"), 1u);
    EXPECT_EQ(value(found, "disk"), boot.knownDigest);
    EXPECT_EQ(value(found, "address"), "10.0.2.15/24");
    EXPECT_EQ(value(found, "fetched"), boot.fetchedDigest);
    EXPECT_GE(boot.requests, 1);
    EXPECT_EQ(value(found, "vendor"), "Brisel");
    EXPECT_NE(value(found, "display"), "") << "the GPU's driver shows no display mode";
    EXPECT_EQ(found.count("module"), 0u) << "a driver did not load: " << value(found, "module");
    for (auto [it, end] = found.equal_range("dmesg"); it != end; ++it) ADD_FAILURE() << "kernel warning: " << it->second;
    EXPECT_EQ(found.count("done"), 1u) << tail;
    // The kernel's own clock when it starts /init: its boot time from the EFI stub, with 4 vCPUs.
    if (auto at = run.console.find("] Run /init"); at != std::string::npos) {
        auto open = run.console.rfind('[', at);
        std::string seconds = run.console.substr(open + 1, at - open - 1);
        RecordProperty("kernel_seconds_to_init", seconds);
        std::printf("The kernel ran /init %s s after the EFI stub started it.\n", seconds.c_str());
    }
    EXPECT_EQ(run.status, 0) << tail;
    EXPECT_NE(run.console.find("The machine stopped: powerOff"), std::string::npos) << tail;
}

// xhci-pci finds the machine's USB controller and enumerates its ports; usbhid turns the USB
// keyboard, tablet and mouse into input devices.
TEST(LinuxBoot, USBKeyboardInputDeviceAppears) {
    const GuestBoot& boot = bootGuest();
    if (!boot.skipped.empty()) GTEST_SKIP() << boot.skipped;
    std::vector<std::string> inputs;
    for (auto [it, end] = boot.found.equal_range("input"); it != end; ++it) inputs.push_back(it->second);
    std::string all;
    for (const auto& name : inputs) all += "\n  " + name;
    for (const char* device : {"Brisel Brisel Keyboard", "Brisel Brisel Tablet", "Brisel Brisel Mouse"})
        EXPECT_NE(std::find(inputs.begin(), inputs.end(), device), inputs.end()) << device << " among:" << all << "\n"
                                                                                 << tailOf(boot.run.console);
}

}  // namespace
