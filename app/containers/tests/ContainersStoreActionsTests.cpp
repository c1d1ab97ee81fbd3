#include "app/containers/ContainersStoreActions.h"
#include "app/containers/ContainersStoreFailure.h"
#include "app/containers/tests/ScriptedEngine.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using namespace ContainersStore;

std::string status(int code, const std::string& body = "") {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ContainersStoreActions, RequestsAndTheStatusesTheyAccept) {
    const struct {
        std::function<DockerResponse(const std::filesystem::path&)> action;
        std::string answer;
        std::string request;
        std::optional<Failure::Reason> failure;
    } cases[] = {
        {[](auto& s) { return start(s, "abc"); }, status(304), "POST /containers/abc/start HTTP/1.1", std::nullopt},
        {[](auto& s) { return stop(s, "abc", false); }, status(304), "POST /containers/abc/stop?t=10 HTTP/1.1", std::nullopt},
        {[](auto& s) { return restart(s, "abc"); }, status(304), "POST /containers/abc/restart?t=10 HTTP/1.1", Failure::Reason::other},
        {[](auto& s) { return remove(s, "abc", false, true, false); },
         status(409, R"({"message":"You cannot remove a running container abc. Stop the container before attempting removal"})"),
         "DELETE /containers/abc?force=0&v=1 HTTP/1.1", Failure::Reason::other},
        {[](auto& s) { return remove(s, "abc", true, false, true); }, status(204), "DELETE /containers/abc?force=1&v=0 HTTP/1.1",
         std::nullopt},
        {[](auto& s) { return removeImage(s, "ghcr.io/team/app:1"); },
         status(409, R"({"message":"conflict: unable to remove repository reference (must force) - container x is using its referenced image"})"),
         "DELETE /images/ghcr.io%2Fteam%2Fapp:1 HTTP/1.1", Failure::Reason::other},
        {[](auto& s) { return removeVolume(s, "data"); }, status(409, R"({"message":"remove data: volume is in use - [x]"})"),
         "DELETE /volumes/data HTTP/1.1", Failure::Reason::inUse},
        {[](auto& s) { return removeVolume(s, "gone"); }, status(404, R"({"message":"get gone: no such volume"})"),
         "DELETE /volumes/gone HTTP/1.1", Failure::Reason::notFound},
        {[](auto& s) { return start(s, "abc"); }, status(500), "POST /containers/abc/start HTTP/1.1", Failure::Reason::other},
    };
    for (const auto& c : cases) {
        testing::ScriptedEngine engine(c.answer);
        try {
            c.action(engine.socket());
            EXPECT_FALSE(c.failure) << c.request;
        } catch (...) {
            ASSERT_TRUE(c.failure) << c.request;
            EXPECT_EQ(errorText(std::current_exception()).first, *c.failure) << c.request;
        }
        EXPECT_TRUE(engine.request().starts_with(c.request + "\r\n")) << c.request;
    }
    EXPECT_EQ(errorText(std::make_exception_ptr(DockerAPIError(409, "Container is running"))).first, Failure::Reason::running);
}

TEST(ContainersStoreActions, BusyMarksAndInterruptedStarts) {
    BusyMarks marks;
    marks.set("a", Busy::starting);
    EXPECT_FALSE(marks.noteStop("b"));
    EXPECT_TRUE(marks.noteStop("a"));
    marks.set("a", Busy::stopping);
    marks.clear(std::string("a"), Busy::starting);  // the start's end leaves the stop's mark
    EXPECT_EQ(marks.of("a"), Busy::stopping);
    EXPECT_TRUE(marks.takeInterruptedStart("a"));
    EXPECT_FALSE(marks.takeInterruptedStart("a"));
    marks.clear(std::string("a"), Busy::stopping);
    EXPECT_EQ(marks.of("a"), std::nullopt);
    marks.clear(std::nullopt, Busy::stopping);
}

}  // namespace
}  // namespace brisel
