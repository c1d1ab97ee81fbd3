#include "shared/control/ControlSocket.h"

#include "foundation/PrivateFolder.h"
#include "foundation/SocketLock.h"
#include "foundation/UnixSocketServer.h"
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/VirtualClock.h"
#include "shared/link/LinkErrors.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using namespace MachineLink;

const UUID machine = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const MCPRelayFailure& failure) {
        return failure.message();
    }
    return "(no failure)";
}

size_t openDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A socket file at `path` (relative binds reach paths longer than sockaddr_un holds), optionally
// listening; the descriptor is returned open.
int makeSocket(const std::filesystem::path& path, bool listening, int backlog = 16) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.filename().c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path.filename().c_str(), 0600);
    if (listening) ::listen(fd, backlog);
    std::filesystem::current_path(previous);
    return fd;
}

class ControlSocketTest : public ::testing::Test {
public:
    testing::TemporaryFolder m_root;
    std::filesystem::path folder = m_root / "brisel";
    void makeFolder(mode_t mode = 0700) {
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), mode);
    }
};

TEST_F(ControlSocketTest, EveryFailureHasItsText) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<void(ControlSocketTest&)> setUp;
        const char* text;
        bool needsRoot = false;
    } cases[] = {
        {"missing folder", [](ControlSocketTest&) {},
         "Brisel's control directory is unavailable. Start the selected VM in Brisel."},
        {"folder open to others", [](ControlSocketTest& t) { t.makeFolder(0755); },
         "Brisel's control directory must be owned by this account with permissions 0700."},
        {"folder a symbolic link", [](ControlSocketTest& t) {
             std::filesystem::create_directory(t.m_root / "real");
             ::chmod((t.m_root / "real").c_str(), 0700);
             std::filesystem::create_directory_symlink(t.m_root / "real", t.folder);
         }, "Brisel's control directory is unavailable. Start the selected VM in Brisel."},
        {"foreign owner", [](ControlSocketTest& t) {
             t.makeFolder();
             if (::chown(t.folder.c_str(), 65534, 65534) != 0) ADD_FAILURE();
         }, "Brisel's control directory must be owned by this account with permissions 0700.", true},
        {"no socket", [](ControlSocketTest& t) { t.makeFolder(); },
         "The selected VM has no private control socket. Start it in Brisel and try again."},
        {"socket mode 0644", [](ControlSocketTest& t) {
             t.makeFolder();
             ::close(makeSocket(controlSocketPath(machine, t.folder), true));
             ::chmod(controlSocketPath(machine, t.folder).c_str(), 0644);
         }, "The selected VM has no private control socket. Start it in Brisel and try again."},
        {"a plain file", [](ControlSocketTest& t) {
             t.makeFolder();
             testing::writeWhole(controlSocketPath(machine, t.folder), "");
             ::chmod(controlSocketPath(machine, t.folder).c_str(), 0600);
         }, "The selected VM has no private control socket. Start it in Brisel and try again."},
        {"path too long", [](ControlSocketTest& t) {
             t.folder = t.m_root / std::string(110, 'd');
             t.makeFolder();
             ::close(makeSocket(controlSocketPath(machine, t.folder), true));
         }, "The VM control socket path is too long."},
        {"nobody listening", [](ControlSocketTest& t) {
             t.makeFolder();
             ::close(makeSocket(controlSocketPath(machine, t.folder), false));
         }, "The selected VM is not accepting connections. Start it in Brisel and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("skipped the case “%s”: it needs root to give a folder to another user\n", c.name);
            continue;
        }
        std::filesystem::remove_all(folder);
        folder = m_root / "brisel";
        c.setUp(*this);
        const size_t before = openDescriptors();
        EXPECT_EQ(failureOf([&] { ::close(connectControlSocket(machine, folder)); }), c.text);
        EXPECT_EQ(openDescriptors(), before);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

TEST_F(ControlSocketTest, AConnectThatStaysPendingTimesOutAfterFiveSeconds) {
    makeFolder();
    // A server that never accepts, with its backlog full: further connects cannot complete.
    int server = makeSocket(controlSocketPath(machine, folder), true, 0);
    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, controlSocketPath(machine, folder).c_str());
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        waiting.push_back(fd);
    }
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    std::thread advancer([&] {
        std::this_thread::sleep_for(100ms);
        clock->advance(4s);
        std::this_thread::sleep_for(50ms);
        clock->advance(2s);
    });
    const size_t before = openDescriptors();
    EXPECT_EQ(failureOf([&] { ::close(connectControlSocket(machine, folder)); }), "Timed out connecting to the selected VM.");
    EXPECT_EQ(openDescriptors(), before);
    advancer.join();
    for (int fd : waiting) ::close(fd);
    ::close(server);
}

TEST_F(ControlSocketTest, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
    makeFolder();
    const auto path = controlSocketPath(machine, folder);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Bound by us (the file is ours, 0600), listening as another user: the peer's credentials.
        int fd = makeSocket(path, false);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::listen(fd, 4);
        char byte = 1;
        [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const size_t before = openDescriptors();
    EXPECT_EQ(failureOf([&] { ::close(connectControlSocket(machine, folder)); }),
              "The VM control endpoint belongs to another account.");
    EXPECT_EQ(openDescriptors(), before);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(ControlSocketTest, ConnectsToTheFoundationsServerAndSeesItsLock) {
    const auto path = controlSocketPath(machine, folder);
    EXPECT_EQ(path.filename(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f.sock");
    EXPECT_FALSE(controlSocketIsLive(machine, folder));  // no folder yet
    {
        UnixSocketServer server(path);
        EXPECT_NO_THROW(ensureControlDirectory(false, folder));
        EXPECT_NO_THROW(noControlSocketError(path));
        int fd = connectControlSocket(machine, folder);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(server.accept(5s));
        ::close(fd);
        EXPECT_TRUE(controlSocketIsLive(machine, folder));
        EXPECT_TRUE(isControlSocketHeld(machine, folder));
        EXPECT_EQ(failureOf([&] { ::close(lockControlSocket(machine, folder)); }),
                  "This VM already has a host control listener.");
    }
    EXPECT_FALSE(controlSocketIsLive(machine, folder));
    int lock = lockControlSocket(machine, folder);
    EXPECT_TRUE(isControlSocketHeld(machine, folder));
    ::close(lock);
}

TEST_F(ControlSocketTest, LockAgreesWithASecondProcess) {
    makeFolder();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = lockControlSocket(machine, folder);
        (void)fd;
        char byte = 1;
        [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(isControlSocketHeld(machine, folder));
    EXPECT_TRUE(controlSocketIsLive(machine, folder));
    EXPECT_EQ(failureOf([&] { ::close(lockControlSocket(machine, folder)); }),
              "This VM already has a host control listener.");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(isControlSocketHeld(machine, folder));
    const auto lockPath = SocketLock::pathFor(controlSocketPath(machine, folder));
    ::chmod(lockPath.c_str(), 0644);
    EXPECT_EQ(failureOf([&] { ::close(lockControlSocket(machine, folder)); }),
              "The VM control lock must be a private file owned by this account.");
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(ControlSocketTest, EnsureControlDirectoryCreatesOrRefuses) {
    EXPECT_NO_THROW(ensureControlDirectory(true, folder));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_NO_THROW(ensureControlDirectory(true, folder));  // an existing folder is fine
    EXPECT_EQ(failureOf([&] { ensureControlDirectory(true, m_root / "missing" / "deeper"); }),
              "Cannot create Brisel's private control directory.");
    EXPECT_EQ(controlDirectory(), privateFolder());
}

}  // namespace
}  // namespace brisel
