#include "machine/containers/engine/EventBus.h"

#include "machine/containers/api/HTTPConnection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {
namespace {

using Filters = std::map<std::string, std::vector<std::string>>;
using namespace std::chrono_literals;

TEST(DockerEvent, Filters) {
    DockerEvent start{"container", "start", "abcdef", {{"name", "web"}, {"image", "busybox"}}};
    DockerEvent exec{"container", "exec_start: sh -c true", "abcdef", {}};
    DockerEvent connect{"network", "connect", "net1", {{"container", "abcdef"}, {"name", "front"}}};
    DockerEvent tag{"image", "tag", "sha256:1", {{"name", "app:1"}}};
    DockerEvent volume{"volume", "create", "data", {}};
    const struct {
        const char* name;
        const DockerEvent& event;
        Filters filters;
        bool passes;
    } cases[] = {
        {"type", start, {{"type", {"container"}}}, true},
        {"other type", tag, {{"type", {"container"}}}, false},
        {"event", start, {{"event", {"start"}}}, true},
        {"action with detail", exec, {{"event", {"exec_start"}}}, true},
        {"action prefix is no match", exec, {{"event", {"exec"}}}, false},
        {"action when event is absent", start, {{"action", {"start"}}}, true},
        {"container by id prefix", start, {{"container", {"abc"}}}, true},
        {"container by name", start, {{"container", {"web"}}}, true},
        {"network event of a container", connect, {{"container", {"abc"}}}, true},
        {"image event has no container", tag, {{"container", {"abc"}}}, false},
        {"image attribute", start, {{"image", {"busybox"}}}, true},
        {"image id", tag, {{"image", {"sha256:1"}}}, true},
        {"network by name", connect, {{"network", {"front"}}}, true},
        {"empty volume list passes nothing", volume, {{"volume", {}}}, false},
        {"volume", volume, {{"volume", {"data"}}}, true},
        {"empty label list passes all", tag, {{"label", {}}}, true},
        {"label value", tag, {{"label", {"name=app:1"}}}, true},
        {"label missing", tag, {{"label", {"team"}}}, false},
        {"unknown key ignored", tag, {{"colour", {"red"}}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.matches(c.filters), c.passes) << c.name;
    auto document = start.document();
    EXPECT_EQ(document["status"], "start");
    EXPECT_EQ(document["from"], "busybox");
    EXPECT_EQ(document["time"], document["timeNano"].get<int64_t>() / 1000000000);
    EXPECT_FALSE(tag.document().contains("status"));
}

// Runs one stream over a socket pair and gives back the event lines the client read.
std::vector<nlohmann::json> streamed(EventBus& bus, std::optional<std::chrono::system_clock::time_point> since,
                                     std::optional<std::chrono::system_clock::time_point> until, const Filters& filters,
                                     const std::function<void()>& meanwhile = {}) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    HTTPConnection connection(ends[0]);
    std::thread server([&] { bus.stream(connection, since, until, filters); connection.close(); });
    if (meanwhile) meanwhile();
    std::string raw;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(ends[1], buffer, sizeof buffer)) > 0) raw.append(buffer, size_t(got));
    server.join();
    ::close(ends[1]);
    std::vector<nlohmann::json> events;
    // Each chunk holds one event's JSON and a line feed.
    for (size_t at = raw.find("\r\n{"); at != std::string::npos; at = raw.find("\r\n{", at + 1))
        events.push_back(nlohmann::json::parse(raw.substr(at + 2, raw.find('\n', at + 2) - at - 2)));
    EXPECT_TRUE(raw.ends_with("0\r\n\r\n")) << raw;
    return events;
}

TEST(EventBus, ReplaysFollowsAndEnds) {
    EventBus bus;
    auto now = std::chrono::system_clock::now();
    bus.publish({"image", "pull", "a", {}, now - 10s});
    bus.publish({"image", "tag", "b", {}, now - 5s});
    bus.publish({"volume", "create", "v", {}, now - 4s});
    // A past until with a since: the kept events up to until, then the end.
    auto past = streamed(bus, now - 60s, now - 6s, {});
    ASSERT_EQ(past.size(), 1u);
    EXPECT_EQ(past[0]["Action"], "pull");
    auto filtered = streamed(bus, now - 60s, now - 1s, {{"type", {"image"}}});
    EXPECT_EQ(filtered.size(), 2u);
    // Without since only new events come; until ends the stream shortly after.
    auto live = streamed(bus, std::nullopt, std::chrono::system_clock::now() + 700ms, {}, [&] {
        std::this_thread::sleep_for(200ms);
        bus.publish({"image", "delete", "c", {}});
    });
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["Action"], "delete");
    EXPECT_EQ(bus.listeners(), 0);
}

TEST(EventBus, KeepsTheNewestThousand) {
    EventBus bus;
    auto old = std::chrono::system_clock::now() - 1h;
    for (int i = 1; i <= 1001; ++i) bus.publish({"volume", "create", std::to_string(i), {}, old});
    auto all = streamed(bus, old - 1s, std::chrono::system_clock::now() - 1s, {});
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front()["Actor"]["ID"], "2");
    EXPECT_EQ(all.back()["Actor"]["ID"], "1001");
}

}  // namespace
}  // namespace brisel::containers
