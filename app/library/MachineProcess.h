#pragma once
// A machine process the app started or found, held by a pidfd so that a signal can never reach
// another process that later got the same number.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel {

class MachineProcess {
public:
    ~MachineProcess();
    MachineProcess(const MachineProcess&) = delete;
    MachineProcess& operator=(const MachineProcess&) = delete;

    // Holds the process; none when it has ended or can't be opened.
    static std::shared_ptr<MachineProcess> open(pid_t pid);
    // Holds the process only when it is a machine program ("BriselMachine") started with "--machine"
    // naming `bundle`: a report's process number alone could name any process of the user.
    static std::shared_ptr<MachineProcess> adopt(pid_t pid, const std::filesystem::path& bundle);

    pid_t pid() const { return m_pid; }
    int descriptor() const { return m_fd; }
    bool isTerminated() const;
    // Sends the signal through the pidfd; false when the process is gone.
    bool signal(int number) const;
    // Collects the exit of a process this one started, so that none is left as a zombie.
    void reap() const;

private:
    friend std::shared_ptr<MachineProcess> startMachineProgram(const std::vector<std::string>& arguments);
    MachineProcess(pid_t pid, int fd) : m_pid(pid), m_fd(fd) {}
    pid_t m_pid;
    int m_fd;
    bool m_child = false;
};

// The machine program: inside the app bundle's Helpers when the app runs from its bundle, else
// "BriselMachine" beside the app's executable. Tests set their own.
std::filesystem::path machineProgramPath();
void setMachineProgramPath(std::filesystem::path path);
// Starts the machine program with these arguments (after its name) in a session of its own, its
// signal mask and handlers reset. Throws std::system_error.
std::shared_ptr<MachineProcess> startMachineProgram(const std::vector<std::string>& arguments);

// The NUL-separated arguments of /proc/<pid>/cmdline.
std::vector<std::string> parseCommandLine(std::span<const uint8_t> bytes);
// Whether arguments and program are those of a machine process for `bundle`.
bool isMachineCommandLine(const std::vector<std::string>& arguments, const std::filesystem::path& program,
                          const std::filesystem::path& bundle);
void fuzzCommandLine(std::span<const uint8_t> input);

}  // namespace brisel
