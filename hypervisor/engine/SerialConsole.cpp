#include "hypervisor/engine/SerialConsole.h"

#include "hypervisor/engine/Machine.h"
#include "hypervisor/platform/PL011.h"
#include "foundation/PrivateFolder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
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

}  // namespace

int runOnSerialConsole(const SerialConsoleOptions& options) {
    Machine::Configuration configuration;
    configuration.firmwarePath = options.firmwarePath;
    configuration.variablesPath = options.variablesPath;
    configuration.cpuCount = options.cpuCount;
    configuration.ramSize = options.ramSize;
    try {
        if (configuration.variablesPath.empty())
            configuration.variablesPath = (brisel::scratchFolder() / "korvane-serial-variables.fd").string();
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
