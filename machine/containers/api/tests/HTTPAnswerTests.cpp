#include "machine/containers/api/HTTPAnswer.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/JSONText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace brisel::containers {
namespace {

const std::string fixed =
    "Api-Version: 1.52\r\nDocker-Experimental: false\r\nOstype: linux\r\nServer: Docker/29.0.0-brisel (linux)\r\n";

// A connection over one end of a socket pair; the test reads what the engine wrote from the other.
struct Pair {
    int ends[2];
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~Pair() { ::close(ends[1]); }
    std::string written() {
        ::shutdown(ends[0], SHUT_WR);
        std::string out;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(ends[1], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(got));
        return out;
    }
};

TEST(HTTPAnswer, StatusTexts) {
    EXPECT_EQ(httpStatusText(101), "UPGRADED");
    EXPECT_EQ(httpStatusText(409), "Conflict");
    EXPECT_EQ(httpStatusText(418), "Status");
    EXPECT_EQ(makeAnswerHead(204, {"A: b"}), "HTTP/1.1 204 No Content\r\n" + fixed + "A: b\r\n\r\n");
}

TEST(HTTPAnswer, PlainAnswers) {
    const struct {
        const char* name;
        int status;
        bool head;
        std::string expected;
    } cases[] = {
        {"ok", 200, false, "HTTP/1.1 200 OK\r\n" + fixed + "Content-Type: text/plain\r\nContent-Length: 2\r\nX: y\r\n\r\nOK"},
        {"head", 200, true, "HTTP/1.1 200 OK\r\n" + fixed + "Content-Type: text/plain\r\nContent-Length: 2\r\nX: y\r\n\r\n"},
        {"no content", 204, false, "HTTP/1.1 204 No Content\r\n" + fixed + "X: y\r\n\r\n"},
        {"not modified", 304, false, "HTTP/1.1 304 Not Modified\r\n" + fixed + "X: y\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        HTTPConnection connection(pair.ends[0]);
        connection.setHead(c.head);
        EXPECT_TRUE(connection.respond(c.status, "OK", "text/plain", {"X: y"}));
        EXPECT_EQ(pair.written(), c.expected);
    }
}

TEST(HTTPAnswer, ChunksAndJSON) {
    Pair pair;
    HTTPConnection connection(pair.ends[0]);
    EXPECT_TRUE(connection.beginChunkedAnswer(200, "application/json"));
    EXPECT_TRUE(connection.writeChunk(""));
    EXPECT_TRUE(connection.writeJSONLine(nlohmann::json{{"path", "a/b"}}));
    EXPECT_TRUE(connection.writeChunk(std::string(26, 'z')));
    EXPECT_TRUE(connection.endChunkedAnswer());
    EXPECT_EQ(pair.written(), "HTTP/1.1 200 OK\r\n" + fixed +
                                  "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "10\r\n{\"path\":\"a/b\"}\r\n\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n");
}

TEST(HTTPAnswer, WritesFailOnceTheClientIsGone) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::close(ends[1]);
    HTTPConnection connection(ends[0]);
    EXPECT_FALSE(connection.write("x"));  // no SIGPIPE: the test would die
}

TEST(HTTPAnswer, JSONTextRepairsBadUTF8) {
    EXPECT_EQ(encodeJSONObject(nlohmann::json("a\xff/")), "\"a\xEF\xBF\xBD/\"");
    EXPECT_EQ(encodeJSONObject(nlohmann::json::array()), "[]");
}

}  // namespace
}  // namespace brisel::containers
