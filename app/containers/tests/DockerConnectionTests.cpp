#include "app/containers/DockerConnection.h"
#include "app/containers/tests/ScriptedEngine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <chrono>
#include <future>
#include <thread>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedEngine;
using testing::listenOn;
using testing::temporaryFolder;

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(DockerConnection, TheRequestHead) {
    ScriptedEngine engine("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    nlohmann::json body = {{"Image", "library/nginx:latest"}};
    DockerResponse response = DockerConnection::request(
        engine.socket(), "POST", "containers/create", {{"name", "a b/c"}, {"keep", "-._~"}, {"a", "ü"}}, &body, 10);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(engine.request(),
              "POST /containers/create?name=a%20b%2Fc&keep=-._~&a=%C3%BC HTTP/1.1\r\n"
              "Host: docker\r\nUser-Agent: Brisel\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
              "Connection: close\r\n\r\n"
              R"({"Image":"library/nginx:latest"})");

    EXPECT_EQ(DockerConnection::writeRequest("GET", "/_brisel", {}, 0, false, false),
              "GET /_brisel HTTP/1.1\r\nHost: docker\r\nUser-Agent: Brisel\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(DockerConnection::writeRequest("GET", "x", {}, 0, false, true),
              "GET /x HTTP/1.1\r\nHost: docker\r\nUser-Agent: Brisel\r\nContent-Length: 0\r\n"
              "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
    EXPECT_EQ(DockerConnection::pathSegment("ghcr.io/a/b:1 x"), "ghcr.io%2Fa%2Fb:1%20x");
}

// The answer as the engine sends it, and what the client makes of it.
struct TransportCase {
    const char* name;
    std::string answer;
    std::string method = "GET";
    int status = 0;
    std::string body;
    std::string failure = "";  // the sentence when the exchange fails
};

TEST(DockerConnection, ReadsAnswersAsTheyCome) {
    const std::string early = "The container engine ended its answer early.";
    const std::string notHTTP = "The container engine's answer isn't HTTP.";
    const std::string badChunk = "The container engine's answer has a bad chunk.";
    const TransportCase cases[] = {
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\n, w\r\n0\r\nT: 1\r\n\r\n",
         "GET", 200, "hello, w"},
        {"continue, then the answer",
         "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET", 200, "ok"},
        {"status without a reason", "HTTP/1.1 404\r\nContent-Length: 3\r\n\r\nnot", "GET", 404, "not"},
        {"until the engine closes", "HTTP/1.0 200 OK\r\n\r\nall of it", "GET", 200, "all of it"},
        {"a length that is no number reads until the end", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nrest", "GET",
         200, "rest"},
        {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nlost", "GET", 204, ""},
        {"no body for 304", "HTTP/1.1 304 Not Modified\r\n\r\nlost", "GET", 304, ""},
        {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlost", "HEAD", 200, ""},
        {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "GET", 0, "", badChunk},
        {"a negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "GET", 0, "", badChunk},
        {"the end inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n9\r\nhalf", "GET", 0, "", early},
        {"the end after a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok", "GET", 0, "", early},
        {"the end inside a length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "GET", 0, "", early},
        {"the end inside the head", "HTTP/1.1 200 OK\r\nX-Thing: a", "GET", 0, "", early},
        {"no answer at all", "", "GET", 0, "", early},
        {"a status line of one piece", "HTTP/1.1\r\n\r\n", "GET", 0, "", notHTTP},
        {"another protocol", "SSH-2.0 200 x\r\n\r\n", "GET", 0, "", notHTTP},
        {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", "GET", 0, "", notHTTP},
        {"a line without end", std::string(65536, 'a'), "GET", 0, "", notHTTP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine(c.answer);
        try {
            DockerConnection connection = DockerConnection::connect(engine.socket());
            connection.send(DockerConnection::writeRequest(c.method, "/x", {}, 0, false, false));
            DockerResponse response = connection.readHead();
            std::vector<uint8_t> body;
            EXPECT_TRUE(connection.readBody(response.status, response.headers, c.method, DockerConnection::tooBig(body)));
            EXPECT_EQ(c.failure, "");
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(text(body), c.body);
        } catch (const DockerClientError& error) {
            EXPECT_EQ(error.what(), c.failure);
            EXPECT_EQ(error.kind(), DockerClientError::Kind::io);
        }
    }
}

TEST(DockerConnection, PiecesSplitAnywhereReadAsOne) {
    ScriptedEngine engine(std::vector<std::string>{"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n5\r\nhe",
                                                   "llo\r", "\n1", "0\r\n0123456789abcdef\r\n0\r\n", "\r\n"});
    DockerConnection connection = DockerConnection::connect(engine.socket());
    connection.send(DockerConnection::writeRequest("GET", "/x", {}, 0, false, false));
    DockerResponse response = connection.readHead();
    std::vector<std::string> pieces;
    EXPECT_TRUE(connection.readBody(response.status, response.headers, "GET", [&](std::span<const uint8_t> piece) {
        pieces.emplace_back(piece.begin(), piece.end());
        return true;
    }));
    std::string whole;
    for (const auto& piece : pieces) whole += piece;
    EXPECT_EQ(whole, "hello0123456789abcdef");
    EXPECT_GE(pieces.size(), 3u);  // the first chunk came in two reads

    // A handler that stops ends the body there.
    ScriptedEngine stopped("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
    DockerConnection again = DockerConnection::connect(stopped.socket());
    again.send(DockerConnection::writeRequest("GET", "/x", {}, 0, false, false));
    DockerResponse head = again.readHead();
    EXPECT_FALSE(again.readBody(head.status, head.headers, "GET", [](std::span<const uint8_t>) { return false; }));
}

TEST(DockerConnection, HeadersAreLowercasedJoinedAndTrimmed) {
    ScriptedEngine engine("HTTP/1.1 200 OK\r\nX-Thing:  a \r\nno colon here\r\nx-thing:\tb\r\nContent-Length: 0\r\n\r\n");
    DockerResponse response = DockerConnection::request(engine.socket(), "GET", "/x", {}, nullptr, 10);
    EXPECT_EQ(response.headers, (std::map<std::string, std::string>{{"x-thing", "a, b"}, {"content-length", "0"}}));
}

TEST(DockerConnection, CollectedBodiesStopAt64MiB) {
    const size_t cap = DockerConnection::bodyCap;
    for (size_t size : {cap, cap + 1}) {
        SCOPED_TRACE(size);
        ScriptedEngine engine("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                              std::string(size, 'x'));
        try {
            DockerResponse response = DockerConnection::request(engine.socket(), "GET", "/x", {}, nullptr, 60);
            EXPECT_EQ(size, cap);
            EXPECT_EQ(response.body.size(), cap);
        } catch (const DockerClientError& error) {
            EXPECT_EQ(size, cap + 1);
            EXPECT_STREQ(error.what(), "The container engine's answer is too big.");
        }
    }
    // Capped collection stops without a failure and keeps what it read.
    std::vector<uint8_t> collected(cap - 1, 'x');
    auto handler = DockerConnection::collectCapped(collected);
    const uint8_t two[] = {'y', 'z'};
    EXPECT_FALSE(handler(two));
    EXPECT_EQ(collected.size(), cap + 1);
}

TEST(DockerConnection, APastDeadlineStillConsumesWhatArrivedThenTimesOut) {
    ScriptedEngine engine("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
    DockerConnection connection = DockerConnection::connect(engine.socket());
    connection.send(DockerConnection::writeRequest("GET", "/x", {}, 0, false, false));
    DockerResponse response = connection.readHead();
    // The whole answer arrives in one piece: once the head is read, the three bytes wait in the buffer.
    connection.deadline = DockerConnection::uptimeNow() - 1;
    std::string seen;
    try {
        connection.readBody(response.status, response.headers, "GET", [&](std::span<const uint8_t> piece) {
            seen.append(piece.begin(), piece.end());
            return true;
        });
        ADD_FAILURE() << "no time-out";
    } catch (const DockerClientError& error) {
        EXPECT_EQ(error.kind(), DockerClientError::Kind::timedOut);
        EXPECT_STREQ(error.what(), "The container engine didn't answer in time.");
    }
    EXPECT_EQ(seen, "abc");
}

TEST(DockerConnection, ConnectionFailuresAreSentences) {
    const fs::path folder = temporaryFolder();
    auto kind = [](const fs::path& socket) {
        try {
            DockerConnection::connect(socket);
            return std::string("connected");
        } catch (const DockerClientError& error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(kind(folder / "missing.sock"), "The container engine isn't running.");
    const int bound = listenOn(folder / "deaf.sock", false);
    EXPECT_EQ(kind(folder / "deaf.sock"), "The container engine isn't running.");
    ::close(bound);
    ::close(::open((folder / "plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    EXPECT_EQ(kind(folder / "plain" / "docker.sock"), "The container engine's socket can't be reached: Not a directory.");

    // 103 bytes of path still fit the socket address; 104 don't.
    fs::path deep = folder / std::string(103 - folder.string().size() - 1, 'd');
    ASSERT_EQ(deep.string().size(), 103u);
    const int listener = listenOn(deep);
    EXPECT_EQ(kind(deep), "connected");
    ::close(listener);
    fs::path tooLong = deep.string() + "e";
    EXPECT_EQ(kind(tooLong), "The container engine's socket path is too long: " + tooLong.string());
    fs::remove_all(folder);
}

TEST(DockerResponse, ErrorSentences) {
    auto answer = [](int status, std::string body) {
        DockerResponse response;
        response.status = status;
        response.body.assign(body.begin(), body.end());
        return DockerAPIError(status, response.errorMessage());
    };
    EXPECT_STREQ(answer(404, R"({"message": "No such container: web"})").what(), "No such container: web");
    EXPECT_STREQ(answer(409, R"({"message": ""})").what(), "The container engine answered 409.");
    EXPECT_STREQ(answer(500, " \r\nbroken\n ").what(), "broken");
    EXPECT_STREQ(answer(500, R"({"message": 5})").what(), R"({"message": 5})");
    EXPECT_STREQ(answer(502, "").what(), "The container engine answered 502.");
    EXPECT_EQ(answer(409, "a"), DockerAPIError(409, "a"));
}

}  // namespace
}  // namespace brisel
