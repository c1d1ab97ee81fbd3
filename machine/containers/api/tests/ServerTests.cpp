#include "machine/containers/api/ClientName.h"
#include "machine/containers/api/DockerHTTPServer.h"
#include "machine/containers/api/HTTPConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;

fs::path folder() {
    fs::path path = fs::temp_directory_path() / ("brisel-server-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
}

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(DockerHTTPServer, ServesAndReplacesStaleSockets) {
    std::string path = (folder() / "docker.sock").string();
    {
        // A stale socket file: bound once, nobody listening any more.
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    EXPECT_FALSE(DockerHTTPServer::isAnswering(path));
    std::promise<std::string> seen;
    DockerHTTPServer server(path, [&](std::shared_ptr<HTTPConnection> connection) {
        // isAnswering's probe connects and leaves without a line.
        if (auto line = connection->readLine()) seen.set_value(*line);
    });
    server.start();
    EXPECT_TRUE(DockerHTTPServer::isAnswering(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(DockerHTTPServer(path, {}), DockerHTTPServer::ListenError);

    int client = connectTo(path);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::write(client, "hello\r\n", 7), 7);
    EXPECT_EQ(seen.get_future().get(), "hello");
    ::close(client);
    server.stop();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(DockerHTTPServer::isAnswering(path));
}

TEST(DockerHTTPServer, IsAnsweringRefusesLongPaths) {
    EXPECT_FALSE(DockerHTTPServer::isAnswering("/nonexistent/docker.sock"));
    EXPECT_FALSE(DockerHTTPServer::isAnswering("/" + std::string(104, 'a')));
}

TEST(DockerHTTPServer, CutsOffOtherUsers) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    std::string path = (folder() / "foreign.sock").string();
    std::atomic<int> served{0};
    DockerHTTPServer server(path, [&](std::shared_ptr<HTTPConnection>) { ++served; });
    server.start();
    ::chmod(folder().c_str(), 0755);
    ::chmod(path.c_str(), 0666);  // let the other user reach the socket: the engine must still refuse it
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = connectTo(path);
        if (fd < 0) ::_exit(3);
        // The server may already have cut us off: a write must not kill the child with SIGPIPE.
        (void)!::send(fd, "GET /_ping HTTP/1.1\r\n\r\n", 23, MSG_NOSIGNAL);
        char byte;
        // Closed without a byte (a reset, as the request went unread, counts too).
        ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(served.load(), 0);
}

TEST(ClientName, NamesProcesses) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/usr/bin/docker", "docker"},
        {"/Applications/Editor.app/Contents/MacOS/Render", "Render in Editor"},
        {"/Applications/Terminal.app/Contents/MacOS/Terminal", "Terminal"},
        {"/a/Outer.app/Contents/Inner.app/x", "x in Outer"},
    };
    for (const auto& c : cases) EXPECT_EQ(processNameFromPath(c.path), c.name) << c.path;
}

TEST(ClientName, DescribesThePeerAndItsAncestors) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::string description = clientDescription(ends[0]);
    std::string self = *processName(::getpid()) + " " + std::to_string(::getpid());
    EXPECT_EQ(description.rfind(self, 0), 0u) << description;
    size_t arrows = 0;
    for (size_t at = description.find("\xE2\x86\x90"); at != std::string::npos; at = description.find("\xE2\x86\x90", at + 1))
        ++arrows;
    EXPECT_LE(arrows, 3u);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(clientDescription(-1), "a client the system doesn't name");
}

}  // namespace
}  // namespace brisel::containers
