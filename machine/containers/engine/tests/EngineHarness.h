#pragma once
// Starts the container engine as its own process (BriselMachine --containers) in a fresh folder, and
// runs peers (the docker client, curl) against its socket.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brisel::containers::testing {

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal
    std::string output;  // standard output and error together
};

// Runs `command` through /bin/sh, waits for it and collects its output.
CommandResult run(const std::string& command);

// A scratch folder under /tmp, removed with the object.
struct ScratchFolder {
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    std::filesystem::path path;
};

class EngineProcess {
public:
    // Starts the engine with --root <root> --socket <socket> and `extra` arguments, and waits until
    // it answers or has exited.
    EngineProcess(const std::filesystem::path& root, const std::filesystem::path& socket,
                  std::vector<std::string> extra = {});
    // Stops it (SIGTERM, then SIGKILL) when it still runs.
    ~EngineProcess();

    bool answering() const;
    // Waits for the exit; its status (128 + signal for a signal).
    int wait();
    void signal(int number) const;
    std::string log() const;  // what it printed so far
    const std::filesystem::path& socket() const { return m_socket; }
    std::string docker(const std::string& arguments) const;  // "docker -H unix://<socket> " + arguments

private:
    pid_t m_pid = -1;
    int m_status = -1;
    std::filesystem::path m_socket;
    std::filesystem::path m_logFile;
};

// Debian's docker-registry on 127.0.0.1 at a free port, storing in a scratch folder; optionally with
// Basic sign-in from an htpasswd file.
class LoopbackRegistry {
public:
    enum class SignIn { none, basic, bearer };
    explicit LoopbackRegistry(const std::filesystem::path& folder, const std::string& user = "",
                              const std::string& password = "", SignIn signIn = SignIn::basic);
    ~LoopbackRegistry();
    bool running() const { return m_ready; }
    const std::string& host() const { return m_host; }
    // Pushes a busybox fixture image (an index of amd64 and arm64 with `index`); the fixture's JSON
    // answer: "digest" and per architecture "manifest", "id", "layers".
    std::string push(const std::string& repository, const std::string& tag, bool index, const std::string& extra = "");

private:
    pid_t m_pid = -1;
    pid_t m_tokenPid = -1;
    bool m_ready = false;
    std::string m_host;
    std::string m_user, m_password;
};

// A port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();

}  // namespace brisel::containers::testing
