// The agent protocol: command lines, plain answers and frames in the engine, against the real agent
// (vagent) on a Unix socket, with a stand-in crun on its PATH that records what it was asked.
#include "machine/containers/engine/ContainerAgent.h"

#include "foundation/AtomicFile.h"
#include "foundation/Base64.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/tests/EngineHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

int connectUnix(const fs::path& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        throw ContainerError(500, "no agent at " + path.string());
    }
    return descriptor;
}

TEST(AgentProtocol, CommandLines) {
    EXPECT_EQ(percentEscapeAgentArgument("a b\tc\nd\re%f/g"), "a%20b%09c%0Ad%0De%25f/g");
    EXPECT_EQ(percentEscapeAgentArgument(""), "");
    EXPECT_EQ(agentShellLine("echo 'a  b' | tr a b"), "SH echo 'a  b' | tr a b\n");
    std::string script = "echo one\necho two";
    EXPECT_EQ(agentShellLine(script), "SH echo " + base64Encode(script) + " | base64 -d | sh\n");
}

TEST(AgentProtocol, PlainAnswers) {
    const struct {
        const char* answer;
        bool needsLineFeed;
        bool found;
        const char* output;
        int status;
    } cases[] = {
        {"hello\n#EXIT 0", true, true, "hello", 0},
        {"  hello \n#EXIT 0", true, true, "  hello ", 0},  // kept as it came
        {"  hello \n#EXIT 0", false, true, "hello", 0},    // trimmed
        {"a\n#EXIT 3\nb\n#EXIT 137\n", true, true, "a\n#EXIT 3\nb", 137},  // the last marker only
        {"x\n#EXIT abc", true, true, "x", 1},
        {"x\n#EXIT 99999999999", true, true, "x", 1},
        {"#EXIT 0", true, false, "", 0},  // needs a line feed before the marker
        {"#EXIT 4", false, true, "", 4},
        {"no marker", false, false, "", 0},
    };
    for (const auto& c : cases) {
        auto answer = parseAgentAnswer(c.answer, c.needsLineFeed);
        ASSERT_EQ(bool(answer), c.found) << c.answer;
        if (!answer) continue;
        EXPECT_EQ(answer->first, c.output) << c.answer;
        EXPECT_EQ(answer->second, c.status) << c.answer;
    }
}

TEST(AgentProtocol, FramesSkipUnknownKindsAndRefuseHugeLengths) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    auto frame = [](uint8_t kind, const std::string& payload) {
        uint32_t length = uint32_t(payload.size());
        std::string bytes = {char(kind), char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
        return bytes + payload;
    };
    std::string bytes = frame(1, "out") + frame(9, "ignored") + frame(2, "err") + frame(4, std::string("\0\x10", 2)) +
                        frame(3, std::string("\0\0\0\x07", 4)) + std::string("\x01\x7f\xff\xff\xff", 5);
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(ends[1]);
    AgentStream stream(ends[0]);
    auto first = stream.readFrame();
    ASSERT_TRUE(first && first->stdoutBytes);
    EXPECT_EQ(*first->stdoutBytes, "out");
    auto second = stream.readFrame();
    ASSERT_TRUE(second && second->stderrBytes);
    EXPECT_EQ(*second->stderrBytes, "err");
    auto started = stream.readFrame();
    ASSERT_TRUE(started && started->started);
    EXPECT_EQ(*started->started, 0u);  // a number of two bytes reads as 0
    auto exited = stream.readFrame();
    ASSERT_TRUE(exited && exited->exited);
    EXPECT_EQ(*exited->exited, 7u);
    // A length of 2 GiB ends the stream instead of asking for that much memory.
    EXPECT_FALSE(stream.readFrame());
}

// vagent listening on a socket in a scratch folder, with `bin` first on its PATH.
class AgentProcess {
public:
    AgentProcess(const fs::path& socket, const fs::path& bin) : m_socket(socket) {
        std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setenv("PATH", path.c_str(), 1);
            ::execl(BRISEL_VAGENT_PROGRAM, "vagent", "--listen", socket.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int attempt = 0; attempt < 200 && !fs::exists(socket); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~AgentProcess() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ContainerAgent agent() const {
        return ContainerAgent([socket = m_socket] { return connectUnix(socket); });
    }

private:
    fs::path m_socket;
    pid_t m_pid = -1;
};

struct AgentTest : ::testing::Test {
    ScratchFolder scratch{"agent"};
    fs::path bin = scratch.path / "bin";
    std::unique_ptr<AgentProcess> process;
    void SetUp() override {
        fs::create_directories(bin);
        // The stand-in crun: it records its arguments, shows its input and its terminal, and ends
        // with the status the bundle's "status" file holds.
        std::ofstream(bin / "crun") << "#!/bin/sh\n"
                                       "echo \"$@\" > \"" << (scratch.path / "crun-arguments").string() << "\"\n"
                                       "d=$3\n"
                                       "if [ -t 0 ]; then read line; echo \"size $(stty size)\"; echo \"got $line\"; exit 0; fi\n"
                                       "echo \"args $*\"\n"
                                       "echo oops >&2\n"
                                       "cat | sha256sum | cut -c1-64\n"
                                       "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n";
        fs::permissions(bin / "crun", fs::perms::owner_all);
        process = std::make_unique<AgentProcess>(scratch.path / "agent.sock", bin);
    }
    struct Collected {
        std::string out, err;
        std::optional<uint32_t> started, exited;
    };
    static Collected collect(AgentStream& stream) {
        Collected collected;
        while (auto frame = stream.readFrame()) {
            if (frame->stdoutBytes) collected.out += *frame->stdoutBytes;
            if (frame->stderrBytes) collected.err += *frame->stderrBytes;
            if (frame->started) collected.started = frame->started;
            if (frame->exited) collected.exited = frame->exited;
        }
        return collected;
    }
};

TEST_F(AgentTest, ScriptsAndFiles) {
    auto agent = process->agent();
    EXPECT_TRUE(agent.ping());
    auto [output, status] = agent.output("echo hi; echo '#EXIT 5'; exit 3");
    EXPECT_EQ(output, "hi\n#EXIT 5\n");
    EXPECT_EQ(status, 3);
    // Several lines go as Base64, quotes and all.
    EXPECT_EQ(agent.runScript("x='a  b'\necho \"$x\"\necho \"it's\"", "failed"), "a  b\nit's\n");
    try {
        agent.runScript("head -c 1000 /dev/zero | tr '\\0' x; echo; echo END; exit 2", "The script failed");
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message(), "The script failed: " + std::string(396, 'x') + "\nEND");
    }
    try {
        agent.runScript("exit 4", "Nothing to say");
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message(), "Nothing to say: status 4");
    }
    fs::path table = scratch.path / "dns";
    auto written = agent.command("WRITE " + table.string(), "web 172.18.0.2\n");
    EXPECT_EQ(written.second, 0) << written.first;
    EXPECT_EQ(readFileContents(table), "web 172.18.0.2\n");
    auto refused = agent.command("WRITE " + (scratch.path / "missing" / "dns").string(), "x");
    EXPECT_EQ(refused.second, 1);
    auto unknown = agent.command("FROB", "");
    EXPECT_EQ(unknown.second, 127);
}

TEST_F(AgentTest, ProcessesStreamFrames) {
    auto agent = process->agent();
    fs::path bundle = scratch.path / "a bundle";
    fs::create_directories(bundle);
    writeFileAtomically(bundle / "status", "7");
    auto stream = agent.openStream("RUN", "c1", bundle.string(), std::nullopt);
    std::string input(1 << 20, 'q');
    std::thread writer([&] {
        stream->writeInput(input);
        stream->endInput();
    });
    auto collected = collect(*stream);
    writer.join();
    ASSERT_TRUE(collected.started);
    EXPECT_GT(*collected.started, 0u);
    EXPECT_EQ(collected.exited, 7u);
    EXPECT_EQ(collected.err, "oops\n");
    // The path arrives whole although it holds a space.
    EXPECT_EQ(readFileContents(scratch.path / "crun-arguments"), "run --bundle " + bundle.string() + " c1\n");
    auto expected = testing::run("head -c 1048576 /dev/zero | tr '\\0' q | sha256sum | cut -c1-64").output;
    EXPECT_EQ(collected.out, "args run --bundle " + bundle.string() + " c1\n" + expected);

    auto exec = agent.openStream("EXEC", "c1", (bundle / "process.json").string(), std::nullopt);
    exec->endInput();
    auto execCollected = collect(*exec);
    EXPECT_EQ(execCollected.exited, 0u);
    EXPECT_EQ(readFileContents(scratch.path / "crun-arguments"), "exec --process " + (bundle / "process.json").string() + " c1\n");
}

TEST_F(AgentTest, TerminalsFollowResizes) {
    auto agent = process->agent();
    auto stream = agent.openStream("RUN", "c2", scratch.path.string(), std::pair{24, 80});
    auto first = stream->readFrame();
    ASSERT_TRUE(first && first->started);
    agent.resize(int32_t(*first->started), 30, 100);
    agent.resize(0, 30, 100);  // sends nothing
    stream->writeInput("go\n");
    auto collected = collect(*stream);
    EXPECT_EQ(collected.exited, 0u);
    EXPECT_NE(collected.out.find("size 30 100"), std::string::npos) << collected.out;
    EXPECT_NE(collected.out.find("got go"), std::string::npos) << collected.out;
}

TEST_F(AgentTest, ProxiesToSocketsInside) {
    fs::path inner = scratch.path / "inner.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, inner.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::thread echo([listener] {
        int client = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        ssize_t got;
        while ((got = ::recv(client, buffer, sizeof buffer, 0)) > 0) ::send(client, buffer, size_t(got), MSG_NOSIGNAL);
        ::close(client);
    });
    auto agent = process->agent();
    int relayed = agent.proxy(inner.string());
    ASSERT_EQ(::send(relayed, "hello", 5, 0), 5);
    ::shutdown(relayed, SHUT_WR);
    std::string back;
    char buffer[64];
    ssize_t got;
    while ((got = ::recv(relayed, buffer, sizeof buffer, 0)) > 0) back.append(buffer, size_t(got));
    EXPECT_EQ(back, "hello");
    ::close(relayed);
    echo.join();
    ::close(listener);
    for (const char* path : {"relative.sock", "/x\n/y"}) {
        try {
            agent.proxy(std::string(path));
            ADD_FAILURE() << path;
        } catch (const ContainerError& error) {
            EXPECT_EQ(error.message(), "The container VM's agent hung up.");
        }
    }
}

}  // namespace
}  // namespace brisel::containers
