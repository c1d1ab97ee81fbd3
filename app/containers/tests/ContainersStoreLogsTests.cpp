#include "app/containers/ContainersStoreLogs.h"
#include "app/containers/tests/TestWaiting.h"
#include "app/containers/tests/ScriptedEngine.h"

#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using testing::settleUntil;
using ContainersStore::LogBatch;

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string frame(uint8_t stream, std::string_view payload) {
    std::string out(8, '\0');
    out[0] = char(stream);
    for (int i = 0; i < 4; ++i) out[4 + i] = char(uint8_t(payload.size() >> (24 - 8 * i)));
    return out + std::string(payload);
}

std::string answer(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n\r\n" + body;  // ends when the engine closes
}

TEST(ContainersStoreLogs, BatchesKeepTheNewestLines) {
    EXPECT_EQ(LogBatch(100).lineLimit(), 500u);
    EXPECT_EQ(LogBatch(2000).lineLimit(), 2000u);
    LogBatch batch(500);
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) many.push_back("line " + std::to_string(i));
    EXPECT_TRUE(batch.append(many));
    EXPECT_FALSE(batch.append({"late"}));  // a delivery is on its way already
    auto taken = batch.take();
    ASSERT_EQ(taken.size(), 500u);
    EXPECT_EQ(taken.front(), "line 101");
    EXPECT_EQ(taken.back(), "late");
    EXPECT_TRUE(batch.append({std::string(3 << 20, 'x')}));  // the newest line stays, however long
    EXPECT_EQ(batch.take().size(), 1u);
    EXPECT_TRUE(batch.append({std::string(700000, 'a'), std::string(700000, 'b')}));
    EXPECT_EQ(batch.take(), std::vector<std::string>{std::string(700000, 'b')});  // 1 MiB at most
}

TEST(ContainersStoreLogs, ShownLines) {
    EXPECT_EQ(ContainersStore::shownLogLine(bytes("\x1B[32mready\x1B[0m")), "ready");
    EXPECT_EQ(ContainersStore::shownLogLine(bytes("10%\r50%\r100%\r")), "100%");
    EXPECT_EQ(ContainersStore::shownLogLine(bytes("\r\r")), "");
    EXPECT_EQ(ContainersStore::shownLogLine(bytes("caf\xE9")), "caf\xEF\xBF\xBD");
}

TEST(ContainersStoreLogs, FramedAndRawLogsGiveTheSameLines) {
    const std::vector<std::string> expected = {"one", "two", "three", "last without end"};
    const std::string multiplexed = frame(1, "one\ntw") + frame(2, "o\n") + frame(1, "three\nlast without end");
    const std::string raw = "one\ntwo\nthree\nlast without end";
    for (const auto& [type, body] : {std::pair{std::string("application/vnd.docker.multiplexed-stream"), multiplexed},
                                     std::pair{std::string("application/vnd.docker.raw-stream"), raw}}) {
        testing::ScriptedEngine engine(answer(type, body));
        DockerStreamHandle handle;
        std::vector<std::string> lines;
        ContainersStore::logs(engine.socket(), "web", 500, false, handle, [&](std::vector<std::string> more) {
            lines.insert(lines.end(), more.begin(), more.end());
        });
        EXPECT_EQ(lines, expected) << type;
        EXPECT_TRUE(engine.request().starts_with("GET /containers/web/logs?stdout=1&stderr=1&follow=0&tail=500 HTTP/1.1"));
    }
    testing::ScriptedEngine gone("HTTP/1.1 404 Not Found\r\nContent-Length: 36\r\n\r\n{\"message\": \"No such container: web\"}");
    DockerStreamHandle handle;
    EXPECT_THROW(ContainersStore::logs(gone.socket(), "web", 500, false, handle, [](std::vector<std::string>) {}), DockerAPIError);
}

TEST(ContainersStoreLogs, FollowedLogsReachTheMainQueueAndEnd) {
    testing::ScriptedEngine engine(answer("application/vnd.docker.raw-stream", "a\nb\nc"));
    std::vector<std::string> lines;
    bool ended = false;
    std::optional<std::pair<ContainersStore::Failure::Reason, std::string>> reason;
    auto handle = ContainersStore::followLogs(engine.socket(), "web", 500, false,
                                              [&](std::vector<std::string> more) { lines.insert(lines.end(), more.begin(), more.end()); },
                                              [&](auto why) {
                                                  ended = true;
                                                  reason = why;
                                              });
    ASSERT_TRUE(settleUntil([&] { return ended; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(reason, std::nullopt);

    // Cancelled while the engine is silent: no end report, no more lines.
    testing::ScriptedEngine silent(answer("application/vnd.docker.raw-stream", "first\n"), true);
    std::vector<std::string> more;
    bool silentEnded = false;
    auto following = ContainersStore::followLogs(silent.socket(), "web", 10, true,
                                                 [&](std::vector<std::string> got) { more.insert(more.end(), got.begin(), got.end()); },
                                                 [&](auto) { silentEnded = true; });
    ASSERT_TRUE(settleUntil([&] { return !more.empty(); }));
    following->cancel();
    std::this_thread::sleep_for(100ms);
    dispatch::settle();
    EXPECT_FALSE(silentEnded);
    EXPECT_EQ(more, std::vector<std::string>{"first"});

    // An engine that isn't there: the end says so.
    bool offEnded = false;
    std::optional<std::pair<ContainersStore::Failure::Reason, std::string>> off;
    ContainersStore::followLogs("/nonexistent/docker.sock", "web", 10, true, [](std::vector<std::string>) {},
                                [&](auto why) {
                                    offEnded = true;
                                    off = why;
                                });
    ASSERT_TRUE(settleUntil([&] { return offEnded; }));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->first, ContainersStore::Failure::Reason::engineOff);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(ContainersStoreDetails, InspectingContainersAndImages) {
    testing::ScriptedEngine container("HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n{\"Id\":\"abc\",\"Name\":\"/web\"}");
    EXPECT_EQ(ContainersStore::inspect(container.socket(), "abc").name, "/web");
    testing::ScriptedEngine image("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"Os\":\"linux\"}");
    EXPECT_EQ(ContainersStore::inspectImage(image.socket(), "localhost:5000/team/app:1").os, "linux");
    EXPECT_TRUE(image.request().starts_with("GET /images/localhost:5000%2Fteam%2Fapp:1/json HTTP/1.1"));
    testing::ScriptedEngine gone("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}");
    try {
        ContainersStore::inspectImage(gone.socket(), "x");
        ADD_FAILURE();
    } catch (const DockerAPIError& error) {
        EXPECT_EQ(error.status(), 404);
    }
}

}  // namespace
}  // namespace brisel
