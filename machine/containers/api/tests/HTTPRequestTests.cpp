#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel::containers {
namespace {

using Query = std::map<std::string, std::vector<std::string>>;

TEST(HTTPRequest, ParsesTargets) {
    const struct {
        const char* target;
        std::vector<std::string> components;
        std::optional<std::string> version;
        Query query;
    } cases[] = {
        {"/v1.43/containers/json?all=1", {"containers", "json"}, "1.43", {{"all", {"1"}}}},
        {"/containers/json?all=1", {"containers", "json"}, std::nullopt, {{"all", {"1"}}}},
        {"/v1.47/_ping", {"_ping"}, "1.47", {}},
        {"/vabc/_ping", {"vabc", "_ping"}, std::nullopt, {}},
        {"//images//a%2Fb/json", {"images", "a/b", "json"}, std::nullopt, {}},
        {"/x?a=1&a=2", {"x"}, std::nullopt, {{"a", {"1", "2"}}}},
        {"/x?v=a%2Bb&w=a+b&flag", {"x"}, std::nullopt, {{"v", {"a+b"}}, {"w", {"a b"}}, {"flag", {""}}}},
        {"/x?bad=%zz+y", {"x"}, std::nullopt, {{"bad", {"%zz y"}}}},
        {"/a b", {}, std::nullopt, {}},
        {"/x?filters={\"a\":1}", {}, std::nullopt, {}},
        {"*", {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HTTPRequest request;
        request.setTarget(c.target);
        EXPECT_EQ(request.components, c.components);
        EXPECT_EQ(request.apiVersion, c.version);
        EXPECT_EQ(request.query, c.query);
    }
}

TEST(HTTPRequest, QueryReaders) {
    HTTPRequest request;
    request.setTarget("/x?a=1&a=2&t=TRUE&n=-5&p=%2B7&big=99999999999999999999&e=");
    EXPECT_EQ(request.queryValue("a"), "2");
    EXPECT_TRUE(request.queryFlag("t"));
    EXPECT_FALSE(request.queryFlag("n"));
    EXPECT_FALSE(request.queryFlag("missing"));
    EXPECT_EQ(request.queryInt("n"), -5);
    EXPECT_EQ(request.queryInt("p"), 7);
    EXPECT_EQ(request.queryInt("big"), std::nullopt);
    EXPECT_EQ(request.queryInt("e"), std::nullopt);
    EXPECT_EQ(request.path, "x");
}

TEST(HTTPRequest, Filters) {
    HTTPRequest request;
    // As clients send it: {"status":["running"],"label":{"a=b":true},"odd":5}
    request.setTarget("/x?filters=%7B%22status%22%3A%5B%22running%22%5D%2C%22label%22%3A%7B%22a%3Db%22%3Atrue%7D%2C"
                      "%22odd%22%3A5%7D");
    EXPECT_EQ(request.filters(), (Query{{"status", {"running"}}, {"label", {"a=b"}}, {"odd", {}}}));
    request.setTarget("/x?filters=%5B1%2C2%5D");
    EXPECT_TRUE(request.filters().empty());
    request.setTarget("/x?filters=%7Bnot");
    EXPECT_TRUE(request.filters().empty());
}

TEST(HTTPRequest, ReadsRequestsOneAfterTheOther) {
    auto connection = HTTPConnection::overBytes(
        "\r\nGET /_ping HTTP/1.0\r\nX-Registry-Auth: 1\r\nx-registry-auth: 2\r\nno colon here\r\n"
        "Host:   docker  \r\n\r\n"
        "POST /build  HTTP/1.1 and more\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
        "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n"
        "HEAD /version HTTP/1.1\r\n\r\n");
    auto first = HTTPRequest::read(connection);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->method, "GET");
    EXPECT_EQ(first->headers["x-registry-auth"], "1, 2");
    EXPECT_EQ(first->headers["host"], "docker");
    EXPECT_FALSE(connection.isHead());

    auto second = HTTPRequest::read(connection);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->method, "POST");
    EXPECT_EQ(second->path, "build");
    HTTPBody body(connection, second->headers);
    EXPECT_EQ(body.read(), "hello");
    EXPECT_EQ(body.read(), std::nullopt);

    auto third = HTTPRequest::read(connection);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->method, "HEAD");
    EXPECT_TRUE(connection.isHead());
    EXPECT_EQ(HTTPRequest::read(connection), std::nullopt);
}

TEST(HTTPRequest, RefusesBrokenRequestLines) {
    const char* cases[] = {"GET\r\n\r\n", "", "\r\n\r\n", "GET /x"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto connection = HTTPConnection::overBytes(text);
        EXPECT_EQ(HTTPRequest::read(connection), std::nullopt);
    }
}

TEST(HTTPRequest, BoundsLinesAndHeads) {
    // A line of 1 MiB without a line feed ends the connection.
    auto longLine = HTTPConnection::overBytes("GET /" + std::string(HTTPConnection::lineLimit, 'a'));
    EXPECT_EQ(HTTPRequest::read(longLine), std::nullopt);
    // Endless header lines, each short, may not grow the head past its limit.
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 20000; ++i) many += "X-Filler: " + std::string(60, 'x') + "\r\n";
    many += "\r\n";
    auto flood = HTTPConnection::overBytes(many);
    EXPECT_EQ(HTTPRequest::read(flood), std::nullopt);
}

TEST(HTTPBody, Framing) {
    const struct {
        const char* name;
        std::map<std::string, std::string> headers;
        std::string bytes;
        std::string body;
        std::string next;  // what the connection holds after the body
    } cases[] = {
        {"length", {{"content-length", "+3"}}, "abcdef", "abc", "def"},
        {"no length", {}, "abc", "", "abc"},
        {"negative length", {{"content-length", "-3"}}, "abc", "", "abc"},
        {"chunked wins", {{"content-length", "3"}, {"transfer-encoding", "Chunked"}}, "2\r\nab\r\n1\r\nc\r\n0\r\n\r\nX",
         "abc", "X"},
        {"chunk extension and empty pieces", {{"transfer-encoding", "chunked"}}, ";;3;x=y\r\nabc\r\n0\r\n\r\n", "abc", ""},
        {"not hexadecimal", {{"transfer-encoding", "chunked"}}, "zz\r\nabc\r\n", "", "abc\r\n"},
        {"negative chunk", {{"transfer-encoding", "chunked"}}, "-3\r\nabc\r\n", "", "abc\r\n"},
        {"cut short", {{"content-length", "10"}}, "abc", "abc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = HTTPConnection::overBytes(c.bytes);
        HTTPBody body(connection, c.headers);
        std::string got;
        while (auto piece = body.read(2)) got += *piece;
        EXPECT_EQ(got, c.body);
        EXPECT_EQ(connection.takeBuffered(), c.next);
    }
}

TEST(HTTPBody, JSONObjects) {
    const struct {
        std::string bytes;
        nlohmann::json value;
    } cases[] = {
        {R"({"a":1})", {{"a", 1}}},
        {"[1]", nlohmann::json::object()},
        {"not json", nlohmann::json::object()},
        {"", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        auto connection = HTTPConnection::overBytes(c.bytes);
        HTTPBody body(connection, {{"content-length", std::to_string(c.bytes.size())}});
        EXPECT_EQ(body.readJSONObject(), c.value);
    }
}

TEST(HTTPBody, RefusesJSONOverTheLimit) {
    // Over 64 MiB is no empty object answered 200, but a 400 the client can read.
    std::string big = "{\"a\":\"" + std::string(HTTPBody::jsonLimit, 'x') + "\"}";
    auto connection = HTTPConnection::overBytes(big);
    HTTPBody body(connection, {{"content-length", std::to_string(big.size())}});
    try {
        (void)body.readJSONObject();
        FAIL() << "a body over the limit was read";
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.status(), 400);
    }
}

}  // namespace
}  // namespace brisel::containers
