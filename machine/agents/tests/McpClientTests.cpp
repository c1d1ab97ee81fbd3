// The control server as coding agents meet it: their own MCP client (the TypeScript SDK) and the MCP
// inspector, pinned in tests/mcp and installed by scripts/setup, reach the host control socket
// through socat.
#include "machine/agents/tests/AgentsTestServer.h"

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

class McpClient : public ::testing::Test {
protected:
    void SetUp() override {
        modules = fs::path(BRISEL_AGENTS_MCP_MODULES) / "node_modules";
        if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
            GTEST_SKIP() << "the pinned MCP client is not installed (scripts/setup installs it)";
        }
        if (brisel::testing::commandOutput("command -v socat").empty() || brisel::testing::commandOutput("command -v node").empty()) {
            GTEST_SKIP() << "socat or node is missing (scripts/setup installs them)";
        }
        folder = fs::temp_directory_path() / ("agents-mcp-" + std::to_string(getpid()));
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path modules, folder;
};

TEST_F(McpClient, SdkSpeaksToTheControlSocket) {
    brisel::testing::AgentsTestServer server(folder);
    ASSERT_FALSE(server.path().empty());
    // The check script resolves its packages from the pinned install.
    fs::path script = fs::path(BRISEL_AGENTS_MCP_MODULES) / "check.mjs";
    fs::copy_file(BRISEL_AGENTS_MCP_SOURCE "/check.mjs", script, fs::copy_options::overwrite_existing);
    std::string output = brisel::testing::commandOutput("node " + script.string() + " " + server.path() + " 2>&1");
    EXPECT_EQ(output.find("fail"), std::string::npos) << output;
    for (const char* name : {"ok initialize", "ok tools in order", "ok schema brisel_act", "ok status", "ok mask on",
                             "ok mask off", "ok timed-out call", "ok no late answer"}) {
        EXPECT_NE(output.find(name), std::string::npos) << name << "\n" << output;
    }
}

TEST_F(McpClient, RawLinesThroughSocatAreAnsweredByteExact) {
    brisel::testing::AgentsTestServer server(folder);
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
    std::string output = brisel::testing::commandOutput("socat -t 5 - UNIX-CONNECT:" + server.path() + " < " + input.string());
    EXPECT_EQ(output, expected);
}

TEST_F(McpClient, InspectorListsTheTools) {
    brisel::testing::AgentsTestServer server(folder);
    ASSERT_FALSE(server.path().empty());
    fs::path inspector = modules / ".bin" / "mcp-inspector";
    std::string output = brisel::testing::commandOutput("cd " + modules.parent_path().string() + " && timeout 60 " + inspector.string() +
                             " --cli socat - UNIX-CONNECT:" + server.path() + " --method tools/list 2>&1");
    for (const char* name : {"\"brisel_status\"", "\"brisel_exec_result\"", "\"brisel_mask\""}) {
        EXPECT_NE(output.find(name), std::string::npos) << name << "\n" << output;
    }
}

}  // namespace
