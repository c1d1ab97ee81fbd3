#include "foundation/UnixSocketServer.h"

#include "foundation/FoundationError.h"
#include "foundation/SocketLock.h"
#include "foundation/tests/TestSupport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const FoundationError& error) {
        return error.what();
    }
    return "(no failure)";
}

class UnixSocketTest : public ::testing::Test {
protected:
    TemporaryFolder m_root;
    const std::filesystem::path folder = m_root / "private";
    const std::filesystem::path socket = folder / "service.sock";
};

TEST_F(UnixSocketTest, ExchangesLinesBothWays) {
    UnixSocketServer server(socket);
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(folder / "service.sock.lock"));

    UnixConnection client = UnixConnection::connect(socket);
    auto accepted = server.accept(5s);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->peerUser(), ::getuid());

    client.send("{\"hello\":1}\nsecond");
    client.sendLine(" half");
    EXPECT_EQ(accepted->readLine(5s), "{\"hello\":1}");
    EXPECT_EQ(accepted->readLine(5s), "second half");
    accepted->sendLine("reply");
    EXPECT_EQ(client.readLine(5s), "reply");

    // Nothing pending: the non-blocking forms say so rather than wait.
    EXPECT_EQ(accepted->receive(), UnixConnection::ReceiveStatus::open);
    EXPECT_EQ(accepted->nextLine(), std::nullopt);
    EXPECT_FALSE(server.accept());

    client.send("last words without newline");
    client.shutdownWrite();
    EXPECT_EQ(accepted->readLine(5s), "last words without newline");
    EXPECT_EQ(accepted->readLine(5s), std::nullopt);
    EXPECT_THROW(client.sendLine("two\nlines"), FoundationError);
}

TEST_F(UnixSocketTest, ASecondServerIsRefusedWhileTheFirstRuns) {
    auto first = std::make_unique<UnixSocketServer>(socket);
    EXPECT_NE(failureOf([&] { UnixSocketServer second(socket); }).find("Another process already listens"),
              std::string::npos);
    // The refused server must not have removed the first one's socket.
    EXPECT_NO_THROW(UnixConnection::connect(socket));
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    UnixSocketServer third(socket);
    EXPECT_NO_THROW(UnixConnection::connect(socket));
}

TEST_F(UnixSocketTest, StaleSocketIsReplacedButOtherFilesAreNot) {
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    {
        // A socket file whose server died without cleaning up.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    EXPECT_THROW(UnixConnection::connect(socket), FoundationError);
    {
        UnixSocketServer server(socket);
        UnixConnection client = UnixConnection::connect(socket);
        EXPECT_TRUE(server.accept(5s));
    }
    testing::writeWhole(socket, "precious");
    EXPECT_NE(failureOf([&] { UnixSocketServer server(socket); }).find("not a socket"), std::string::npos);
    EXPECT_EQ(testing::readWhole(socket), "precious");
}

TEST_F(UnixSocketTest, RefusesAFolderOthersCanEnter) {
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_NE(failureOf([&] { UnixSocketServer server(socket); }).find("can be used by other users"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(UnixSocketTest, OverlongLineIsAnErrorTheServerSees) {
    UnixSocketServer server(socket, 16);
    UnixConnection client = UnixConnection::connect(socket);
    auto accepted = server.accept(5s);
    ASSERT_TRUE(accepted);
    client.send("short\n" + std::string(1000, 'x') + "\n");
    EXPECT_EQ(accepted->readLine(5s), "short");
    try {
        accepted->readLine(5s);
        FAIL() << "expected the long line to fail";
    } catch (const FoundationError& error) {
        EXPECT_EQ(error.code(), EMSGSIZE);
    }
    EXPECT_EQ(accepted->receive(), UnixConnection::ReceiveStatus::lineTooLong);
}

TEST_F(UnixSocketTest, SendingToAVanishedPeerFailsWithoutSIGPIPE) {
    UnixSocketServer server(socket);
    auto client = std::make_unique<UnixConnection>(UnixConnection::connect(socket));
    auto accepted = server.accept(5s);
    ASSERT_TRUE(accepted);
    client.reset();
    // SIGPIPE is not ignored here: a send without MSG_NOSIGNAL would end the test program.
    std::string message(1 << 16, 'x');
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) accepted->send(message, 1s);
        },
        FoundationError);
}

TEST_F(UnixSocketTest, ReadLineTimesOut) {
    UnixSocketServer server(socket);
    UnixConnection client = UnixConnection::connect(socket);
    auto accepted = server.accept(5s);
    ASSERT_TRUE(accepted);
    try {
        accepted->readLine(50ms);
        FAIL() << "expected a time-out";
    } catch (const FoundationError& error) {
        EXPECT_EQ(error.code(), ETIMEDOUT);
    }
}

TEST_F(UnixSocketTest, PeersOfAnotherUserAreClosedUnread) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    UnixSocketServer server(socket);
    // Let the other user reach the socket for this test only; in use the folder keeps them out.
    ::chmod(m_root.path().c_str(), 0711);
    ::chmod(folder.c_str(), 0711);
    ::chmod(socket.c_str(), 0777);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::optional<UnixConnection> intruder;
        try {
            intruder = UnixConnection::connect(socket);
        } catch (const FoundationError&) {
            ::_exit(4);  // could not even reach the socket: the test would prove nothing
        }
        try {
            intruder->sendLine("{\"command\":\"stop\"}");
            // The server closes us without an answer.
            auto reply = intruder->readLine(5s);
            ::_exit(reply ? 1 : 0);
        } catch (const FoundationError&) {
            ::_exit(0);  // reset by the server
        }
    }
    int status = 0;
    std::optional<UnixConnection> accepted;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.rejectedConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
        accepted = server.accept(100ms);
        EXPECT_FALSE(accepted);
    }
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server.rejectedConnections(), 1u);

    ::chmod(folder.c_str(), 0700);
    UnixConnection own = UnixConnection::connect(socket);
    EXPECT_TRUE(server.accept(5s));
}

TEST_F(UnixSocketTest, ManyClientsFromThreads) {
    UnixSocketServer server(socket);
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([this, i] {
            UnixConnection client = UnixConnection::connect(socket);
            client.sendLine("client " + std::to_string(i));
            EXPECT_EQ(client.readLine(5s), "ack client " + std::to_string(i));
        });
    }
    for (int i = 0; i < 8; ++i) {
        auto accepted = server.accept(5s);
        ASSERT_TRUE(accepted);
        auto line = accepted->readLine(5s);
        ASSERT_TRUE(line);
        accepted->sendLine("ack " + *line);
    }
    for (auto& thread : clients) thread.join();
}

TEST(UnixSocketServer, LockFileIsTheSocketPathWithLockAppended) {
    EXPECT_EQ(UnixSocketServer::lockPathFor("/run/user/1/brisel/e621e1f8-c36c-495a-93fc-0c247a3e6e5f.sock"),
              "/run/user/1/brisel/e621e1f8-c36c-495a-93fc-0c247a3e6e5f.sock.lock");
    EXPECT_EQ(UnixSocketServer::lockPathFor("/tmp/brisel-1/control"), "/tmp/brisel-1/control.lock");
}

TEST_F(UnixSocketTest, SocketIsPrivateAndItsLockIsSeenHeld) {
    const auto lock = SocketLock::pathFor(socket);
    {
        UnixSocketServer server(socket);
        struct stat status {};
        ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_TRUE(SocketLock::isHeld(lock));
        EXPECT_THROW(SocketLock::acquire(lock), SocketLock::Failure);
    }
    EXPECT_FALSE(SocketLock::isHeld(lock));
    int fd = SocketLock::acquire(lock);
    EXPECT_NE(failureOf([&] { UnixSocketServer server(socket); }).find("Another process already listens"),
              std::string::npos);
    ::close(fd);
}

TEST_F(UnixSocketTest, LockFileThatIsNotPrivateIsRefused) {
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const auto lock = SocketLock::pathFor(socket);
    testing::writeWhole(lock, "");
    ::chmod(lock.c_str(), 0644);
    EXPECT_NE(failureOf([&] { UnixSocketServer server(socket); }).find("must be a private file"), std::string::npos);
    ::chmod(lock.c_str(), 0600);
    ASSERT_EQ(::link(lock.c_str(), (folder / "second-name").c_str()), 0);
    EXPECT_NE(failureOf([&] { UnixSocketServer server(socket); }).find("must be a private file"), std::string::npos);
}

TEST_F(UnixSocketTest, PathTooLongIsAClearError) {
    EXPECT_NE(failureOf([&] { UnixSocketServer server(folder / std::string(120, 'x')); }).find("too long"),
              std::string::npos);
}

}
}
