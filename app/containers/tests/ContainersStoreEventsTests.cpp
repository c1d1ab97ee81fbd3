#include "app/containers/ContainersStoreEvents.h"
#include "app/containers/tests/TestWaiting.h"
#include "app/containers/tests/ScriptedEngine.h"

#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using testing::settleUntil;

std::span<const uint8_t> bytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

TEST(ContainersStoreEvents, WhichEventsCount) {
    DockerLineSplitter carry;
    using IDs = std::optional<std::vector<std::string>>;
    EXPECT_EQ(ContainersStore::eventIDs(bytes(R"({"Type":"container","Action":"start","Actor":{"ID":"a1"}})"
                                              "\n"
                                              R"({"Type":"container","Action":"exec_start: sh","Actor":{"ID":"a2"}})"
                                              "\n"
                                              R"({"Type":"image","Action":"pull","Actor":{"ID":"nginx"}})"
                                              "\nnot json\n"
                                              R"({"Type":"container","Action":"die","Actor":{"ID":"b)"),
                                        carry),
              IDs(std::vector<std::string>{"a1"}));
    // The rest of the cut line comes with the next piece.
    EXPECT_EQ(ContainersStore::eventIDs(bytes("2\"}}\r\n"), carry), IDs(std::vector<std::string>{"b2"}));
    EXPECT_EQ(ContainersStore::eventIDs(bytes(R"({"Type":"volume","Action":"create","Actor":{"ID":"data"}})"
                                              "\n"),
                                        carry),
              IDs(std::vector<std::string>{}));
    for (const char* action : {"attach", "detach", "resize", "top", "export", "copy", "archive-path", "extract-to-dir", "push",
                               "mount", "unmount"})
        EXPECT_EQ(ContainersStore::eventIDs(bytes(std::string(R"({"Type":"container","Action":")") + action + R"(","Actor":{"ID":"x"}})" + "\n"), carry),
                  IDs())
            << action;
    EXPECT_EQ(ContainersStore::eventIDs(bytes(R"({"Type":"container"})" "\n"), carry), IDs());
}

TEST(ContainersStoreEvents, TheStreamReportsAndStops) {
    testing::ScriptedEngine engine("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                                   R"({"Type":"container","Action":"create","Actor":{"ID":"c1"}})" "\n",
                                   true);
    std::vector<std::string> reports;
    ContainersStore::EventReports handlers{
        [&] { reports.push_back("connected"); },
        [&](std::vector<std::string> ids) { reports.push_back("events " + (ids.empty() ? std::string("-") : ids[0])); },
        [&] { reports.push_back("ended"); },
    };
    auto handle = ContainersStore::startEvents(engine.socket(), handlers);
    ASSERT_TRUE(settleUntil([&] { return reports.size() == 2; }));
    EXPECT_EQ(reports, (std::vector<std::string>{"connected", "events c1"}));
    EXPECT_TRUE(engine.request().starts_with(
        "GET /events?filters=%7B%22type%22%3A%5B%22container%22%2C%22image%22%2C%22volume%22%5D%7D HTTP/1.1"));
    handle->cancel();
    std::this_thread::sleep_for(100ms);
    dispatch::settle();
    EXPECT_EQ(reports.size(), 2u);  // stopped, not ended

    // An engine that isn't there: the stream ends at once, and says so.
    std::vector<std::string> offReports;
    ContainersStore::startEvents("/nonexistent/docker.sock", {nullptr, nullptr, [&] { offReports.push_back("ended"); }});
    ASSERT_TRUE(settleUntil([&] { return !offReports.empty(); }));
}

}  // namespace
}  // namespace brisel
