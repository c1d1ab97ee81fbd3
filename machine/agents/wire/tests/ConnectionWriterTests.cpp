#include "machine/agents/wire/ConnectionWriter.h"

#include "machine/agents/wire/JSONRPC.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace brisel {
namespace {

struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        int size = 1 << 20;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~SocketPair() {
        for (int fd : ends) if (fd >= 0) close(fd);
    }
    // Reads until the writing end is shut down.
    std::string readAll() {
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = read(ends[1], buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
        return bytes;
    }
};

TEST(ConnectionWriter, WritesUpToOneMebibyteWithItsNewline) {
    SocketPair pair;
    ConnectionWriter writer(pair.ends[0]);
    std::string largest(maximumAgentLineBytes - 1, 'a');
    std::thread reader([&] { EXPECT_EQ(pair.readAll().size(), maximumAgentLineBytes); });
    EXPECT_TRUE(writer.write(largest));
    EXPECT_FALSE(writer.write(largest + "a"));  // refused whole, nothing written
    shutdown(pair.ends[0], SHUT_WR);
    reader.join();
}

TEST(ConnectionWriter, ConcurrentLinesStayWhole) {
    SocketPair pair;
    ConnectionWriter writer(pair.ends[0]);
    std::string received;
    std::thread reader([&] { received = pair.readAll(); });
    std::string a(600000, 'a'), b(600000, 'b');
    std::thread one([&] { EXPECT_TRUE(writer.write(a)); });
    std::thread two([&] { EXPECT_TRUE(writer.write(b)); });
    one.join();
    two.join();
    shutdown(pair.ends[0], SHUT_WR);
    reader.join();
    EXPECT_TRUE(received == a + "\n" + b + "\n" || received == b + "\n" + a + "\n");
}

TEST(ConnectionWriter, NothingAfterClose) {
    SocketPair pair;
    ConnectionWriter writer(pair.ends[0]);
    writer.markClosed();
    EXPECT_FALSE(writer.write("x"));
    shutdown(pair.ends[0], SHUT_WR);
    EXPECT_EQ(pair.readAll(), "");
}

TEST(ConnectionWriter, StalledPeerFailsAfterTheSendTimeout) {
    SocketPair pair;
    timeval timeout{0, 200000};
    setsockopt(pair.ends[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ConnectionWriter writer(pair.ends[0]);
    bool failed = false;
    for (int i = 0; i < 64 && !failed; ++i) failed = !writer.write(std::string(1 << 19, 'x'));
    EXPECT_TRUE(failed);
}

TEST(ConnectionWriter, VanishedPeerIsAFailureNotASignal) {
    SocketPair pair;
    close(pair.ends[1]);
    pair.ends[1] = -1;
    ConnectionWriter writer(pair.ends[0]);
    EXPECT_FALSE(writer.write("hello"));
}

}  // namespace
}  // namespace brisel
