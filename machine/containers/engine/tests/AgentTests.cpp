// The agent protocol: command lines, plain answers and frames in the engine, against the real agent
// (vagent) on a Unix socket; its container processes run over a busybox root (as root).
#include "machine/containers/engine/ContainerAgent.h"
#include "machine/containers/engine/PublishedPort.h"

#include "foundation/AtomicFile.h"
#include "foundation/Base64.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/tests/EngineHarness.h"
#include "guest/linux/containervm/tests/BusyboxRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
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
    AgentProcess(const fs::path& socket, const fs::path& bin, const fs::path& state) : m_socket(socket) {
        std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setenv("PATH", path.c_str(), 1);
            ::execl(BRISEL_VAGENT_PROGRAM, "vagent", "--listen", socket.c_str(), "--state", state.c_str(),
                    static_cast<char*>(nullptr));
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
        // The VM's scripts call the runtime command by this name; the agent is that command too.
        fs::create_symlink(BRISEL_VAGENT_PROGRAM, bin / "crun");
        process = std::make_unique<AgentProcess>(scratch.path / "agent.sock", bin, scratch.path / "runtime");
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

// A bundle whose process runs `script` over a busybox root.
fs::path makeBundle(const fs::path& folder, const std::string& script) {
    containervm::testing::makeBusyboxRoot(folder / "rootfs");
    writeFileAtomically(folder / "config.json", containervm::testing::shellConfiguration(script).dump());
    return folder;
}

TEST_F(AgentTest, ProcessesStreamFrames) {
    if (::geteuid() != 0) GTEST_SKIP() << "running containers needs root (namespaces, mounts)";
    auto agent = process->agent();
    // The path arrives whole although it holds a space.
    fs::path bundle = makeBundle(scratch.path / "a bundle", "echo \"pid $$\"; echo oops >&2; cat | sha256sum | cut -c1-64; exec sleep 30");
    auto stream = agent.openStream("RUN", "c1", bundle.string(), std::nullopt);
    std::string input(1 << 20, 'q');
    std::thread writer([&] {
        stream->writeInput(input);
        stream->endInput();
    });
    Collected collected;
    while (collected.out.find('\n', collected.out.find('\n') + 1) == std::string::npos) {
        auto frame = stream->readFrame();
        ASSERT_TRUE(frame) << collected.out;
        if (frame->stdoutBytes) collected.out += *frame->stdoutBytes;
        if (frame->stderrBytes) collected.err += *frame->stderrBytes;
        if (frame->started) collected.started = frame->started;
    }
    writer.join();
    ASSERT_TRUE(collected.started);
    EXPECT_GT(*collected.started, 0u);
    auto expected = testing::run("head -c 1048576 /dev/zero | tr '\\0' q | sha256sum | cut -c1-64").output;
    EXPECT_EQ(collected.out, "pid 1\n" + expected);

    // A process inside the running container, then the runtime command of the VM's scripts.
    writeFileAtomically(bundle / "process.json",
                        nlohmann::json{{"args", {"/bin/sh", "-c", "hostname; cat /proc/1/cmdline | tr '\\0' ' '; exit 7"}},
                                       {"env", {"PATH=/bin"}},
                                       {"cwd", "/"}}
                            .dump());
    auto exec = agent.openStream("EXEC", "c1", (bundle / "process.json").string(), std::nullopt);
    exec->endInput();
    auto execCollected = collect(*exec);
    EXPECT_TRUE(execCollected.started);
    EXPECT_EQ(execCollected.exited, 7u);
    EXPECT_EQ(execCollected.out, "box\nsleep 30 ");
    auto [state, stateStatus] = agent.output("crun state c1");
    EXPECT_NE(state.find("\"status\": \"running\""), std::string::npos) << state;
    auto [killed, killStatus] = agent.output("crun kill c1 KILL");
    EXPECT_EQ(killStatus, 0) << killed;
    auto rest = collect(*stream);
    EXPECT_EQ(collected.err + rest.err, "oops\n");
    EXPECT_EQ(rest.exited, 137u);
    EXPECT_EQ(agent.output("crun state c1").second, 1) << "a run's record goes when it ends";

    // Processes that never reach their program: an error and a status, no started frame.
    auto gone = agent.openStream("EXEC", "c1", (bundle / "process.json").string(), std::nullopt);
    auto goneCollected = collect(*gone);
    EXPECT_FALSE(goneCollected.started);
    EXPECT_EQ(goneCollected.exited, 125u);
    EXPECT_EQ(goneCollected.err, "Container c1 isn't running.\n");
    auto configuration = containervm::testing::shellConfiguration("");
    configuration["process"]["args"] = {"nothere"};
    writeFileAtomically(bundle / "config.json", configuration.dump());
    auto missing = agent.openStream("RUN", "c3", bundle.string(), std::nullopt);
    auto missingCollected = collect(*missing);
    EXPECT_FALSE(missingCollected.started);
    EXPECT_EQ(missingCollected.exited, 127u);
    EXPECT_EQ(missingCollected.err, "exec: \"nothere\": executable file not found in $PATH\n");
}

TEST_F(AgentTest, TerminalsFollowResizes) {
    if (::geteuid() != 0) GTEST_SKIP() << "running containers needs root (namespaces, mounts)";
    auto agent = process->agent();
    fs::path bundle = makeBundle(scratch.path / "tty", "read line; echo \"size $(stty size)\"; echo \"got $line\"; "
                                                       "[ -t 0 ] && echo terminal");
    auto stream = agent.openStream("RUN", "c2", bundle.string(), std::pair{24, 80});
    auto first = stream->readFrame();
    ASSERT_TRUE(first && first->started);
    agent.resize(int32_t(*first->started), 30, 100);
    agent.resize(0, 30, 100);  // sends nothing
    // resize returns once the agent has set the size, before the line that makes the script look.
    stream->writeInput("go\n");
    auto collected = collect(*stream);
    EXPECT_EQ(collected.exited, 0u);
    EXPECT_NE(collected.out.find("size 30 100"), std::string::npos) << collected.out;
    EXPECT_NE(collected.out.find("got go"), std::string::npos) << collected.out;
    EXPECT_NE(collected.out.find("terminal"), std::string::npos) << collected.out;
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

// A server on 127.0.0.1 (TCP or UDP) that answers every message with "echo:" and the message.
class LoopbackEcho {
public:
    explicit LoopbackEcho(bool udp) : m_udp(udp) {
        m_descriptor = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        if (!udp) ::listen(m_descriptor, 8);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackEcho() {
        m_stop = true;
        m_thread.join();
        ::close(m_descriptor);
    }
    int port = 0;

private:
    void serve() {
        char buffer[4096];
        for (;;) {
            // A short poll, so that the destructor's stop is seen without closing the socket under us.
            pollfd polled = {m_descriptor, POLLIN, 0};
            if (::poll(&polled, 1, 20) <= 0) {
                if (m_stop) return;
                continue;
            }
            if (m_udp) {
                sockaddr_storage from = {};
                socklen_t length = sizeof from;
                ssize_t got = ::recvfrom(m_descriptor, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0) return;
                std::string answer = "echo:" + std::string(buffer, size_t(got));
                ::sendto(m_descriptor, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                continue;
            }
            int client = ::accept(m_descriptor, nullptr, nullptr);
            if (client < 0) return;
            ssize_t got;
            while ((got = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
                std::string answer = "echo:" + std::string(buffer, size_t(got));
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }
    bool m_udp;
    int m_descriptor;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int connectTo(const char* address, int port, int type) {
    bool v6 = std::strchr(address, ':') != nullptr;
    int descriptor = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
    sockaddr_storage storage = {};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        ::inet_pton(AF_INET6, address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    }
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(descriptor);
        return -1;
    }
    timeval timeout = {5, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return descriptor;
}

// One exchange: the message out, the answer back (empty when none came).
std::string exchange(int descriptor, const std::string& message) {
    if (::send(descriptor, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) return "";
    char buffer[4096];
    ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, size_t(got)) : "";
}

bool hasIPv6Loopback() {
    int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool usable = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    return usable;
}

TEST_F(AgentTest, PublishedPortsRelayThroughTheAgent) {
    auto agent = std::make_shared<const ContainerAgent>(process->agent());
    bool v6 = hasIPv6Loopback();
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        LoopbackEcho inside(udp);
        auto port = PublishedPort::open("", 0, udp, agent, inside.port, [] { return std::optional<std::string>("127.0.0.1"); });
        ASSERT_GT(port->port(), 0);
        std::vector<const char*> addresses = {"127.0.0.1"};
        if (v6) addresses.push_back("::1");
        for (const char* address : addresses) {
            int client = connectTo(address, port->port(), udp ? SOCK_DGRAM : SOCK_STREAM);
            ASSERT_GE(client, 0) << address;
            EXPECT_EQ(exchange(client, "one"), "echo:one") << address;
            EXPECT_EQ(exchange(client, "two"), "echo:two") << address;
            ::close(client);
        }
        // The port is taken now: a second publish of it fails, for UDP too.
        try {
            PublishedPort::open("127.0.0.1", port->port(), udp, agent, inside.port, {});
            ADD_FAILURE() << "published twice";
        } catch (const ContainerError& error) {
            EXPECT_EQ(error.message().rfind("Bind for 127.0.0.1:" + std::to_string(port->port()) + " failed: port is already allocated (", 0),
                      0u)
                << error.message();
        }
        PublishedPort::closeAll({port});
        EXPECT_FALSE(port->close());  // once only
        // Closed: the port is free again (UDP sockets are closed when closeAll returns).
        if (udp) {
            int again = PublishedPort::openSocket("127.0.0.1", port->port(), true);
            ::close(again);
        } else {
            for (int attempt = 0; attempt < 50 && connectTo("127.0.0.1", port->port(), SOCK_STREAM) >= 0; ++attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_LT(connectTo("127.0.0.1", port->port(), SOCK_STREAM), 0);
        }
    }
}

TEST_F(AgentTest, PublishedPortWithoutTargetDropsConnections) {
    auto agent = std::make_shared<const ContainerAgent>(process->agent());
    auto port = PublishedPort::open("127.0.0.1", 0, false, agent, 80, [] { return std::optional<std::string>(); });
    int client = connectTo("127.0.0.1", port->port(), SOCK_STREAM);
    ASSERT_GE(client, 0);
    char byte;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);  // closed at once
    ::close(client);
    PublishedPort::closeAll({port});
}

TEST(PublishedPorts, AddressesAndErrors) {
    EXPECT_EQ(PublishedPort::hostAddresses(""), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(PublishedPort::hostAddresses("localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(PublishedPort::hostAddresses("0.0.0.0"), (std::vector<std::string>{"0.0.0.0", "::"}));
    EXPECT_EQ(PublishedPort::hostAddresses("::"), (std::vector<std::string>{"::"}));
    EXPECT_EQ(PublishedPort::hostAddresses("10.1.2.3"), (std::vector<std::string>{"10.1.2.3"}));
    try {
        PublishedPort::openSocket("not-an-address", 8080, false);
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message().rfind("Bind for not-an-address:8080 failed", 0), 0u) << error.message();
    }
    if (::geteuid() != 0) {
        try {
            PublishedPort::openSocket("127.0.0.1", 80, false);
            ADD_FAILURE();
        } catch (const ContainerError& error) {
            EXPECT_NE(error.message().find("permission denied"), std::string::npos) << error.message();
            EXPECT_NE(error.message().find("0.0.0.0:80"), std::string::npos) << error.message();
        }
    }
}

}  // namespace
}  // namespace brisel::containers
