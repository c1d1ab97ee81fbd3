// The one-machine relay as coding agents meet it: their own MCP client (the TypeScript SDK, pinned in
// machine/agents/tests/mcp and installed by scripts/setup) starts the relay and speaks to it over its
// standard input and output; the relay reaches a real machine control server.
#include <gtest/gtest.h>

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

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    while (fgets(buffer.data(), int(buffer.size()), pipe.get())) output += buffer.data();
    return output;
}

// The machine's control server (machine/agents' test program), which prints its socket's path and
// serves until its standard input closes.
class ControlServer {
public:
    explicit ControlServer(const fs::path& folder) {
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
    ~ControlServer() {
        if (m_input >= 0) close(m_input);
        int status = 0;
        if (m_pid > 0) waitpid(m_pid, &status, 0);
    }
    pid_t pid() const { return m_pid; }
    const std::string& path() const { return m_path; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    std::string m_path;
};

}  // namespace

TEST(McpClient, SdkDrivesTheRelayToARealControlServer) {
    fs::path modules = fs::path(BRISEL_AGENTS_MCP_MODULES) / "node_modules";
    if (!fs::exists(modules / "@modelcontextprotocol" / "sdk"))
        GTEST_SKIP() << "the pinned MCP client is not installed (scripts/setup.d/agents-mcp installs it)";
    if (run("command -v node").empty()) GTEST_SKIP() << "node is missing (scripts/setup installs it)";

    std::string pattern = (fs::temp_directory_path() / "brisel-cli-mcp-XXXXXX").string();
    fs::path folder = ::mkdtemp(pattern.data());
    // The script finds its packages beside it.
    fs::copy_file(BRISEL_CLI_MCP_SOURCE "/check-relay.mjs", folder / "check-relay.mjs");
    fs::create_directory_symlink(modules, folder / "node_modules");
    fs::path controlFolder = folder / "control";
    {
        ControlServer server(controlFolder);
        ASSERT_FALSE(server.path().empty());
        std::string machine = fs::path(server.path()).stem().string();
        std::string output = run("node " + (folder / "check-relay.mjs").string() + " " BRISEL_CLI_TEST_RELAY " " +
                                 controlFolder.string() + " " + machine + " " + std::to_string(server.pid()) + " 2>&1");
        EXPECT_EQ(output.find("fail"), std::string::npos) << output;
        for (const char* name : {"ok initialize", "ok instructions", "ok tools in order", "ok schema brisel_stop",
                                 "ok relayed status", "ok relayed mask", "ok host tool", "ok host tool refusal",
                                 "ok server killed", "ok machine off"})
            EXPECT_NE(output.find(name), std::string::npos) << name << "\n" << output;
    }
    fs::remove_all(folder);
}
