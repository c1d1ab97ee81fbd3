#include "app/containers/DockerStreams.h"
#include "app/containers/tests/ScriptedEngine.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace brisel {
namespace {

using testing::ScriptedEngine;

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(DockerLineSplitter, LinesAcrossPieces) {
    const struct {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        std::string pending;
    } cases[] = {
        {{"ab", "c\r", "\nd\n"}, {"abc", "d"}, ""},
        {{"\n"}, {""}, ""},
        {{"a\rb\n", "\r\n", "tail"}, {"a\rb", ""}, "tail"},
        {{"one\ntwo\nthr", "ee"}, {"one", "two"}, "three"},
    };
    for (const auto& c : cases) {
        DockerLineSplitter splitter;
        std::vector<std::string> lines;
        for (const auto& piece : c.pieces)
            for (const auto& line : splitter.split(bytes(piece))) lines.push_back(text(line));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(text(splitter.pending()), c.pending);
    }
}

TEST(DockerLineSplitter, NoLineGrowsPastOneMiB) {
    DockerLineSplitter splitter;
    auto lines = splitter.split(std::vector<uint8_t>(2500000, 'x'));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 1048576u);
    EXPECT_EQ(lines[1].size(), 1048576u);
    EXPECT_EQ(splitter.pending().size(), 402848u);

    // A 3 MiB line that comes in 64 KiB reads gives three 1 MiB lines and its end.
    DockerLineSplitter pieces;
    std::vector<size_t> sizes;
    std::vector<uint8_t> line(3 * 1048576 + 10, 'y');
    line.push_back('\n');
    for (size_t at = 0; at < line.size(); at += 65536) {
        auto piece = std::span<const uint8_t>(line).subspan(at, std::min<size_t>(65536, line.size() - at));
        for (const auto& found : pieces.split(piece)) sizes.push_back(found.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1048576, 1048576, 1048576, 10}));
}

std::vector<uint8_t> frame(uint8_t stream, std::string_view payload) {
    std::vector<uint8_t> out(8 + payload.size(), 0);
    out[0] = stream;
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(payload.size() >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

using Stream = DockerLogDecoder::Stream;
using Pieces = std::vector<std::pair<Stream, std::string>>;

Pieces shown(const std::vector<std::pair<Stream, std::vector<uint8_t>>>& decoded) {
    Pieces out;
    for (const auto& [stream, data] : decoded) out.emplace_back(stream, text(data));
    return out;
}

TEST(DockerLogDecoder, FramesSplitAnywhere) {
    DockerLogDecoder decoder(std::string("application/vnd.docker.multiplexed-stream"));
    auto oops = frame(2, "oops");
    EXPECT_EQ(shown(decoder.decode(std::span(oops).first(3))), Pieces{});
    EXPECT_EQ(shown(decoder.decode(std::span(oops).subspan(3))), (Pieces{{Stream::stderr, "oops"}}));

    std::vector<uint8_t> mixed;
    for (auto part : {frame(0, "a"), frame(1, "b"), frame(1, ""), frame(3, "c"), frame(1, "d")})
        mixed.insert(mixed.end(), part.begin(), part.end());
    EXPECT_EQ(shown(DockerLogDecoder(std::nullopt).decode(mixed)),
              (Pieces{{Stream::stdout, "ab"}, {Stream::stderr, "c"}, {Stream::stdout, "d"}}));

    // The same bytes a byte at a time give the same text.
    DockerLogDecoder slow(std::nullopt);
    std::string out, err;
    for (uint8_t byte : mixed)
        for (const auto& [stream, data] : slow.decode(std::span(&byte, 1))) (stream == Stream::stdout ? out : err) += text(data);
    EXPECT_EQ(out, "abd");
    EXPECT_EQ(err, "c");

    DockerLogDecoder raw(std::string("application/vnd.docker.raw-stream"));
    EXPECT_TRUE(raw.isRaw());
    EXPECT_EQ(shown(raw.decode(oops)), (Pieces{{Stream::stdout, text(oops)}}));
    EXPECT_EQ(shown(raw.decode({})), Pieces{});
    EXPECT_FALSE(DockerLogDecoder(std::string("application/vnd.docker.RAW-STREAM")).isRaw());
}

TEST(DockerStream, ACancelBeforeTheStartSendsNothing) {
    ScriptedEngine engine("HTTP/1.1 200 OK\r\n\r\n");
    DockerStreamHandle handle;
    handle.cancel();
    EXPECT_THROW(dockerStream(engine.socket(), "GET", "/events", {}, 10, handle, [](auto) { return true; }),
                 dispatch::Cancelled);
    EXPECT_EQ(engine.request(), "");
    EXPECT_EQ(handle.descriptor(), -1);
}

TEST(DockerStream, ACancelEndsASilentStreamAtOnce) {
    ScriptedEngine engine("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nline1\n\r\n", true);
    DockerStreamHandle handle;
    std::promise<void> firstLine;
    std::vector<std::string> lines;
    DockerLineSplitter splitter;
    auto stream = std::async(std::launch::async, [&] {
        return dockerStream(engine.socket(), "GET", "/events", {{"filters", "{}"}}, 10, handle,
                            [&](std::span<const uint8_t> piece) {
                                for (const auto& line : splitter.split(piece)) lines.push_back(text(line));
                                firstLine.set_value();
                                return true;
                            });
    });
    firstLine.get_future().wait();
    // The engine is silent now and the stream has no deadline: only the cancel ends it.
    EXPECT_EQ(stream.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_GE(handle.descriptor(), 0);
    const auto cancelled = std::chrono::steady_clock::now();
    handle.cancel();
    ASSERT_EQ(stream.wait_for(std::chrono::milliseconds(100)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(100));
    DockerStreamAnswer answer = stream.get();  // ends quietly: the head had come
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(lines, std::vector<std::string>{"line1"});
    EXPECT_EQ(handle.descriptor(), -1);
    EXPECT_EQ(engine.request().substr(0, 35), "GET /events?filters=%7B%7D HTTP/1.1");
    handle.cancel();  // after the end: touches no socket
}

TEST(DockerStream, HeadLimitsAndFailingStatuses) {
    {
        ScriptedEngine engine("", true);
        DockerStreamHandle handle;
        try {
            dockerStream(engine.socket(), "GET", "/events", {}, -1, handle, [](auto) { return true; });
            ADD_FAILURE();
        } catch (const DockerClientError& error) {
            EXPECT_STREQ(error.what(), "The container engine didn't answer in time.");
        }
        EXPECT_EQ(handle.descriptor(), -1);
    }
    {
        ScriptedEngine engine(
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
            R"({"message": "No such container: x"})" "\n");
        DockerStreamHandle handle;
        bool handed = false;
        DockerStreamAnswer answer = dockerStream(engine.socket(), "GET", "/containers/x/logs", {}, 15, handle,
                                                 [&](auto) { return handed = true; });
        EXPECT_FALSE(handed);
        EXPECT_EQ(answer.status, 404);
        DockerResponse response{answer.status, answer.headers, answer.failureBody};
        EXPECT_EQ(response.errorMessage(), "No such container: x");
        EXPECT_EQ(answer.contentType(), "application/json");
    }
}

}  // namespace
}  // namespace brisel
