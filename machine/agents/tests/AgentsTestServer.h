#pragma once
// The machine control server of machine/agents' test program, as tests of its peers start it: fed
// through a pipe on its standard input (whose end ends the server), it prints its socket's path.
// BRISEL_AGENTS_TEST_SERVER names the program.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

extern char** environ;

namespace brisel::testing {

class AgentsTestServer {
public:
    explicit AgentsTestServer(const std::filesystem::path& folder) {
        int toServer[2], fromServer[2];
        if (pipe(toServer) != 0 || pipe(fromServer) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toServer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromServer[1], 1);
        posix_spawn_file_actions_addclose(&actions, toServer[1]);
        posix_spawn_file_actions_addclose(&actions, fromServer[0]);
        std::string program = BRISEL_AGENTS_TEST_SERVER;
        std::string folderText = folder.string();
        char* argv[] = {program.data(), folderText.data(), nullptr};
        posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toServer[0]);
        close(fromServer[1]);
        m_input = toServer[1];
        FILE* output = fdopen(fromServer[0], "r");
        char line[4096];
        if (output && fgets(line, sizeof line, output)) {
            m_path = line;
            while (!m_path.empty() && m_path.back() == '\n') m_path.pop_back();
        }
        if (output) fclose(output);
    }
    ~AgentsTestServer() {
        if (m_input >= 0) close(m_input);  // end of input ends the server
        int status = 0;
        if (m_pid > 0) waitpid(m_pid, &status, 0);
    }
    AgentsTestServer(const AgentsTestServer&) = delete;
    AgentsTestServer& operator=(const AgentsTestServer&) = delete;

    pid_t pid() const { return m_pid; }
    const std::string& path() const { return m_path; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    std::string m_path;
};

// What a shell command printed on its standard output.
inline std::string commandOutput(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    while (fgets(buffer.data(), int(buffer.size()), pipe.get())) output += buffer.data();
    return output;
}

}  // namespace brisel::testing
