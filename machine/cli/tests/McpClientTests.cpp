// The one-machine relay as coding agents meet it: their own MCP client (the TypeScript SDK, pinned in
// machine/agents/tests/mcp and installed by scripts/setup) starts the relay and speaks to it over its
// standard input and output; the relay reaches a real machine control server.
#include "machine/agents/tests/AgentsTestServer.h"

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

namespace fs = std::filesystem;

TEST(McpClient, SdkDrivesTheRelayToARealControlServer) {
    fs::path modules = fs::path(BRISEL_AGENTS_MCP_MODULES) / "node_modules";
    if (!fs::exists(modules / "@modelcontextprotocol" / "sdk"))
        GTEST_SKIP() << "the pinned MCP client is not installed (scripts/setup.d/agents-mcp installs it)";
    if (brisel::testing::commandOutput("command -v node").empty()) GTEST_SKIP() << "node is missing (scripts/setup installs it)";

    std::string pattern = (fs::temp_directory_path() / "brisel-cli-mcp-XXXXXX").string();
    fs::path folder = ::mkdtemp(pattern.data());
    // The script finds its packages beside it.
    fs::copy_file(BRISEL_CLI_MCP_SOURCE "/check-relay.mjs", folder / "check-relay.mjs");
    fs::create_directory_symlink(modules, folder / "node_modules");
    fs::path controlFolder = folder / "control";
    {
        brisel::testing::AgentsTestServer server(controlFolder);
        ASSERT_FALSE(server.path().empty());
        std::string machine = fs::path(server.path()).stem().string();
        std::string output = brisel::testing::commandOutput("node " + (folder / "check-relay.mjs").string() + " " BRISEL_CLI_TEST_RELAY " " +
                                 controlFolder.string() + " " + machine + " " + std::to_string(server.pid()) + " 2>&1");
        EXPECT_EQ(output.find("fail"), std::string::npos) << output;
        for (const char* name : {"ok initialize", "ok instructions", "ok tools in order", "ok schema brisel_stop",
                                 "ok relayed status", "ok relayed mask", "ok host tool", "ok host tool refusal",
                                 "ok server killed", "ok machine off"})
            EXPECT_NE(output.find(name), std::string::npos) << name << "\n" << output;
    }
    fs::remove_all(folder);
}
