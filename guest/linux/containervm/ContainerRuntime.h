#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace containervm {

// A start or exec that didn't reach the container's program; the message says which step failed.
class RuntimeError : public std::runtime_error {
public:
    RuntimeError(const std::string& message, int status = 125) : std::runtime_error(message), status(status) {}
    // The exit status the agent reports: 127 for a program that isn't there, 126 for one that can't
    // be run, 125 for the runtime's own failures.
    int status;
};

// Runs containers from OCI bundles in the container VM: the process of a bundle's config.json in new
// namespaces over its root file system, in a cgroup of its own, and further processes inside a
// running container. The container's process is a child of the caller, which waits for it.
class ContainerRuntime {
public:
    // The standard input, output and error the process gets; with a terminal the three are the
    // terminal, which becomes the process's controlling terminal.
    struct Stdio {
        int input = 0, output = 1, error = 2;
        bool terminal = false;
    };

    // `stateFolder` keeps one file per running container (its process id and cgroup); `cgroupRoot` is
    // where the cgroup2 hierarchy is mounted (found in the mount table when empty; none when there is
    // no cgroup2 hierarchy).
    explicit ContainerRuntime(std::filesystem::path stateFolder, std::optional<std::filesystem::path> cgroupRoot = {});

    // Starts the process of `bundle`/config.json as container `id` and returns its pid once the
    // program runs; throws RuntimeError when it doesn't.
    pid_t run(const std::string& id, const std::filesystem::path& bundle, const Stdio& stdio);
    // Starts the process described by the JSON file `processFile` (the "process" object of a runtime
    // configuration) inside running container `id`.
    pid_t exec(const std::string& id, const std::filesystem::path& processFile, const Stdio& stdio);
    // Sends `signal` to the container's main process; false when the container isn't running.
    bool kill(const std::string& id, int signal);
    // Freezes or thaws every process of the container through its cgroup; throws when it can't.
    void pause(const std::string& id);
    void resume(const std::string& id);
    // Kills what is left of the container and forgets it (its cgroup and state file go).
    void remove(const std::string& id);
    // The pid of container `id`'s main process while it runs.
    std::optional<pid_t> pidOf(const std::string& id) const;
    // The container's state: "running", "paused" or "stopped" (none when unknown).
    std::optional<std::string> status(const std::string& id) const;

    // Container ids name files and folders: 1 to 128 of letters, digits, "_", "-" and ".", not "." or "..".
    static bool isValidID(const std::string& id);

private:
    struct Record {
        pid_t pid = 0;
        std::string cgroup;
    };
    std::optional<Record> record(const std::string& id) const;
    void save(const std::string& id, const Record& record) const;
    void freeze(const std::string& id, bool frozen);

    std::filesystem::path m_stateFolder;
    std::optional<std::filesystem::path> m_cgroupRoot;
};

}  // namespace containervm
