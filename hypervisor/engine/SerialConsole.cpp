#include "hypervisor/engine/SerialConsole.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/Machine.h"
#include "hypervisor/platform/PL011.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "foundation/PrivateFolder.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace korvane {

namespace {

// Raw keyboard input while the guest owns the terminal; restored however we leave.
class RawTerminal {
public:
    RawTerminal() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
        termios raw = m_saved;
        cfmakeraw(&raw);
        raw.c_oflag |= OPOST | ONLCR;  // the guest's line feeds still start new lines
        m_active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (m_active) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }

private:
    termios m_saved{};
    bool m_active = false;
};

// A disk that is not QCOW2 is taken as a raw image and converted once, with the engine's own
// conversion, into the scratch folder; the original is never written.
std::string qcow2DiskFor(const std::string& path) {
    char magic[4] = {};
    std::ifstream file(path, std::ios::binary);
    if (!file) throw EngineError::system("open " + path, errno);
    file.read(magic, 4);
    if (file.gcount() == 4 && std::string_view(magic, 4) == std::string_view("QFI\xfb", 4)) return path;
    // One file per process, so that two consoles never share (or delete) each other's disk.
    const auto converted =
        (brisel::scratchFolder() / ("korvane-serial-disk-" + std::to_string(::getpid()) + ".qcow2")).string();
    std::filesystem::remove(converted);
    std::fprintf(stderr, "Converting the raw image %s to %s...\n", path.c_str(), converted.c_str());
    QCOW2Disk::convert(path, converted, [](double) {}, [] { return false; });
    return converted;
}

}  // namespace

int runOnSerialConsole(const SerialConsoleOptions& options) {
    Machine::Configuration configuration;
    configuration.firmwarePath = options.firmwarePath;
    configuration.variablesPath = options.variablesPath;
    configuration.cpuCount = options.cpuCount;
    configuration.ramSize = options.ramSize;
    // The machine's usual network card, on the user-mode network.
    configuration.networkMAC = std::array<uint8_t, 6>{0x02, 0x4B, 0x56, 0x00, 0x00, 0x01};
    std::string converted;
    struct Removal {
        std::string& path;
        ~Removal() {
            if (!path.empty()) std::filesystem::remove(path);
        }
    } removal{converted};
    try {
        if (!options.diskPath.empty()) {
            configuration.diskPath = qcow2DiskFor(options.diskPath);
            if (*configuration.diskPath != options.diskPath) converted = *configuration.diskPath;
        }
        if (configuration.variablesPath.empty())
            configuration.variablesPath = (brisel::scratchFolder() / "korvane-serial-variables.fd").string();
        if (options.prepare) options.prepare(configuration.diskPath.value_or(""), configuration.variablesPath);
        Machine machine(configuration);
        machine.uart().onOutput = [](uint8_t byte) {
            while (::write(STDOUT_FILENO, &byte, 1) < 0 && errno == EINTR) {
            }
        };
        RawTerminal terminal;
        std::atomic<bool> running{true};
        std::thread keyboard([&] {
            while (running) {
                pollfd input{STDIN_FILENO, POLLIN, 0};
                if (poll(&input, 1, 100) <= 0) continue;
                uint8_t bytes[64];
                ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
                if (got <= 0) {
                    running = false;  // end of input: the guest keeps running until it stops
                    break;
                }
                for (ssize_t i = 0; i < got; ++i) {
                    if (bytes[i] == 0x1D) {  // Ctrl-]
                        machine.stop(StopReason::halted());
                        running = false;
                        break;
                    }
                    machine.uart().receive({&bytes[i], 1});
                }
            }
        });
        // Statistics rounds (and CPU dumps) as the facade offers them, for looking into a guest
        // that stops making progress.
        if (const char* interval = std::getenv("KORVANE_STATS")) {
            const char* dump = std::getenv("KORVANE_DUMP");
            if (dump) machine.dumpPath = dump;
            machine.startStatistics(std::max(0.1, std::atof(interval)), dump != nullptr);
        }
        machine.startCPUs();
        StopReason reason = machine.waitUntilStopped();
        running = false;
        keyboard.join();
        std::fprintf(stderr, "\r\nThe machine stopped: %s\r\n", reason.text().c_str());
        return reason.kind == StopReason::Kind::failed ? 1 : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The machine couldn't start: %s\n", error.what());
        return 1;
    }
}

}  // namespace korvane
