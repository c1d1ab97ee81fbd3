// The control server as coding agents meet it: their own MCP client (the TypeScript SDK) and the MCP
// inspector, pinned in tests/mcp and installed by scripts/setup, reach the host control socket
// through socat.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The test server, fed through a pipe on its standard input; it prints its socket's path.
class TestServer {
public:
    explicit TestServer(const fs::path& folder) {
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
    ~TestServer() {
        if (m_input >= 0) close(m_input);  // end of input ends the server
        int status = 0;
        if (m_pid > 0) waitpid(m_pid, &status, 0);
    }
    const std::string& path() const { return m_path; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    std::string m_path;
};

std::string run(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    while (fgets(buffer.data(), int(buffer.size()), pipe.get())) output += buffer.data();
    return output;
}

class McpClient : public ::testing::Test {
protected:
    void SetUp() override {
        modules = fs::path(BRISEL_AGENTS_MCP_MODULES) / "node_modules";
        if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
            GTEST_SKIP() << "the pinned MCP client is not installed (scripts/setup installs it)";
        }
        if (run("command -v socat").empty() || run("command -v node").empty()) {
            GTEST_SKIP() << "socat or node is missing (scripts/setup installs them)";
        }
        folder = fs::temp_directory_path() / ("agents-mcp-" + std::to_string(getpid()));
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path modules, folder;
};

TEST_F(McpClient, SdkSpeaksToTheControlSocket) {
    TestServer server(folder);
    ASSERT_FALSE(server.path().empty());
    // The check script resolves its packages from the pinned install.
    fs::path script = fs::path(BRISEL_AGENTS_MCP_MODULES) / "check.mjs";
    fs::copy_file(BRISEL_AGENTS_MCP_SOURCE "/check.mjs", script, fs::copy_options::overwrite_existing);
    std::string output = run("node " + script.string() + " " + server.path() + " 2>&1");
    EXPECT_EQ(output.find("fail"), std::string::npos) << output;
    for (const char* name : {"ok initialize", "ok tools in order", "ok schema brisel_act", "ok status", "ok mask on",
                             "ok mask off", "ok timed-out call", "ok no late answer"}) {
        EXPECT_NE(output.find(name), std::string::npos) << name << "\n" << output;
    }
}

TEST_F(McpClient, RawLinesThroughSocatAreAnsweredByteExact) {
    TestServer server(folder);
    ASSERT_FALSE(server.path().empty());
    const std::string head = R"({"jsonrpc":"2.0","id":9,"method":"ping","pad":")";
    const std::string largest = head + std::string(1048576 - head.size() - 2, 'a') + "\"}";
    const struct { std::string line; std::string answer; } table[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {"", R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"7", R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Request ID must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":"x","method":"ping","params":[]})",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":"x","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
         R"({"error":{"code":-32000,"message":"Initialize first"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
        {largest, R"({"id":9,"jsonrpc":"2.0","result":{}})"},
    };
    fs::create_directories(folder);
    fs::path input = folder / "lines";
    std::string expected;
    {
        std::ofstream out(input, std::ios::binary);
        for (const auto& row : table) {
            out << row.line << "\n";
            expected += row.answer + "\n";
        }
        // One byte more than a line may hold ends the connection without an answer.
        out << head << std::string(1048576 - head.size() - 1, 'a') << "\"}\n";
        out << R"({"jsonrpc":"2.0","id":10,"method":"ping"})" << "\n";
    }
    std::string output = run("socat -t 5 - UNIX-CONNECT:" + server.path() + " < " + input.string());
    EXPECT_EQ(output, expected);
}

TEST_F(McpClient, InspectorListsTheTools) {
    TestServer server(folder);
    ASSERT_FALSE(server.path().empty());
    fs::path inspector = modules / ".bin" / "mcp-inspector";
    std::string output = run("cd " + modules.parent_path().string() + " && timeout 60 " + inspector.string() +
                             " --cli socat - UNIX-CONNECT:" + server.path() + " --method tools/list 2>&1");
    for (const char* name : {"\"brisel_status\"", "\"brisel_exec_result\"", "\"brisel_mask\""}) {
        EXPECT_NE(output.find(name), std::string::npos) << name << "\n" << output;
    }
}

}  // namespace
