#include "machine/agents/VMHostControlListener.h"

#include "foundation/SocketLock.h"
#include "machine/agents/VMControlServer.h"
#include "machine/agents/tests/AgentsTestSupport.h"
#include "machine/agents/wire/JSONRPC.h"
#include "platform/dispatch/MainLoop.h"
#include "shared/control/ControlSocket.h"
#include "shared/control/MCPRelayFailure.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace brisel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the main queue's work on this (the main) thread until `done` or the time is up.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        dispatch::drainMain();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

struct Peer {
    int fd = -1;
    std::string received;
    explicit Peer(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += size_t(n);
        }
    }
    // Reads what is there without waiting; false once the stream ended.
    bool poll() {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            char buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return false;
            received.append(buffer, size_t(n));
        }
        return true;
    }
    size_t lines() const { return size_t(std::count(received.begin(), received.end(), '\n')); }
    bool waitLines(size_t count) {
        return pump([&] { poll(); return lines() >= count; });
    }
    bool waitClosed() {
        return pump([&] { return !poll(); });
    }
};

class HostListener : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("agents-listener-" + UUID::random().string().substr(0, 8));
        server = VMControlServer::make(backend.make());
    }
    void TearDown() override {
        listener.reset();
        pump([] { return false; }, std::chrono::milliseconds(20));
        fs::remove_all(folder);
    }
    void startListener() { listener = VMHostControlListener::start(server, machine, folder); }
    std::string startFailure() {
        try {
            auto second = VMHostControlListener::start(server, machine, folder);
            return "";
        } catch (const MCPRelayFailure& failure) {
            return failure.message();
        }
    }

    fs::path folder;
    UUID machine = UUID::random();
    testing::RecordingBackend backend;
    std::shared_ptr<VMControlServer> server;
    std::shared_ptr<VMHostControlListener> listener;
};

TEST_F(HostListener, PrivateFilesAndExactAnswers) {
    startListener();
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(listener->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(listener->path().filename(), machine.string().substr(0, 0) + MachineLink::controlSocketPath(machine, folder).filename().string());
    EXPECT_TRUE(SocketLock::isHeld(SocketLock::pathFor(listener->path())));

    Peer peer(listener->path());
    ASSERT_GE(peer.fd, 0);
    // Two lines in one write, an empty line and one ending in a carriage return: each answered in order.
    peer.send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n\n{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\r\n");
    ASSERT_TRUE(peer.waitLines(3));
    EXPECT_EQ(peer.received,
              "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
              "{\"error\":{\"code\":-32700,\"message\":\"Invalid JSON\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
              "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(HostListener, LineLimitsAndBadText) {
    startListener();
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    std::string exact = head + std::string(maximumAgentLineBytes - head.size() - 2, 'a') + "\"}";
    {
        Peer peer(listener->path());
        std::thread sender([&] { peer.send(exact + "\n"); });
        ASSERT_TRUE(peer.waitLines(1));
        sender.join();
        EXPECT_EQ(peer.received, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    }
    for (std::string bad : {exact + "a\n", std::string(maximumAgentLineBytes + 1, 'x'), std::string("\xff\xfe\n")}) {
        Peer peer(listener->path());
        // The listener hands its end to the main thread, which this test runs: send from another.
        std::thread sender([&] { peer.send(bad); });
        EXPECT_TRUE(peer.waitClosed());
        sender.join();
        EXPECT_EQ(peer.received, "");
    }
    EXPECT_TRUE(pump([&] { return listener->connectionCount() == 0; }));
}

TEST_F(HostListener, ServerPushesReachTheConnection) {
    startListener();
    Peer peer(listener->path());
    ASSERT_TRUE(pump([&] { return server->senders.size() == 1; }));
    server->senders.begin()->second("{\"pushed\":true}");
    ASSERT_TRUE(peer.waitLines(1));
    EXPECT_EQ(peer.received, "{\"pushed\":true}\n");
}

TEST_F(HostListener, SecondListenerStaleSocketAndClose) {
    startListener();
    EXPECT_EQ(startFailure(), "This VM already has a host control listener.");
    fs::path path = listener->path();
    listener->close();
    listener->close();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(SocketLock::isHeld(SocketLock::pathFor(path)));

    // A process that listened and died by SIGKILL leaves its socket file; its lock goes with it.
    pid_t child = fork();
    if (child == 0) {
        int lock = SocketLock::acquire(SocketLock::pathFor(path));
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::chmod(path.c_str(), 0600);
        ::listen(fd, 1);
        (void)lock;
        ::raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(path));
    startListener();
    Peer peer(listener->path());
    peer.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_TRUE(peer.waitLines(1));

    // Close after another process replaced the socket file leaves that file.
    fs::remove(path);
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
    }
    listener->close();
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(HostListener, RefusesFilesThatAreNotItsOwn) {
    MachineLink::ensureControlDirectory(true, folder);
    fs::path path = MachineLink::controlSocketPath(machine, folder);
    // A plain file where the socket goes.
    { std::ofstream(path) << "x"; }
    EXPECT_EQ(startFailure(), "The selected VM has no private control socket. Start it in Brisel and try again.");
    fs::remove(path);
    // A lock file that is a link to somewhere else.
    fs::path elsewhere = folder / "elsewhere";
    { std::ofstream(elsewhere) << ""; }
    fs::remove(SocketLock::pathFor(path));
    fs::create_symlink(elsewhere, SocketLock::pathFor(path));
    EXPECT_EQ(startFailure(), "Cannot open the VM control lock.");  // never opened through the link
}

TEST_F(HostListener, ThirtyThirdConnectionGetsOneLine) {
    startListener();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 32; ++i) peers.push_back(std::make_unique<Peer>(listener->path()));
    ASSERT_TRUE(pump([&] { return listener->connectionCount() == 32; }));
    Peer extra(listener->path());
    ASSERT_TRUE(extra.waitClosed());
    EXPECT_EQ(extra.received,
              "{\"error\":{\"code\":-32000,\"message\":\"This VM has 32 connections from this Mac, as many as it takes: "
              "end a coding agent's session or a brisel command that uses it, then try again.\"},\"id\":null,"
              "\"jsonrpc\":\"2.0\"}\n");
    EXPECT_EQ(listener->connectionCount(), 32u);
    peers.pop_back();
    ASSERT_TRUE(pump([&] { return listener->connectionCount() == 31; }));
    Peer again(listener->path());
    again.send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_TRUE(again.waitLines(1));
}

TEST_F(HostListener, ForeignUserIsClosedUnread) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    startListener();
    // The folder is private: the other user reaches it only through an inherited capability.
    pid_t child = fork();
    if (child == 0) {
        std::string script = "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                             "s.sendall(b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\\n')\n"
                             "try:\n d=s.recv(100)\nexcept ConnectionResetError:\n d=b''\n"
                             "sys.exit(0 if d==b'' else 3)\n";
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "--inh-caps=+dac_override,+dac_read_search", "--ambient-caps=+dac_override,+dac_read_search",
              "/usr/bin/python3", "-c", script.c_str(), listener->path().c_str(), nullptr);
        _exit(127);
    }
    int status = -1;
    ASSERT_TRUE(pump([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(10)));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "setpriv or python3 is missing";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(listener->connectionCount(), 0u);
    EXPECT_TRUE(server->senders.empty());
}

}  // namespace
}  // namespace brisel
