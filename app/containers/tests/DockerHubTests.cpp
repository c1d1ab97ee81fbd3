#include "app/containers/DockerHub.h"
#include "platform/http/URLError.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

DockerHub::Fetcher answering(int status, std::string body, http::Headers headers = {}, int* asked = nullptr) {
    return [=](const http::Request& request) {
        if (asked) ++*asked;
        EXPECT_EQ(request.header("User-Agent"), hubUserAgent());
        http::Fetched fetched;
        fetched.response.status = status;
        fetched.response.headers = headers;
        fetched.body = body;
        return fetched;
    };
}

TEST(DockerHub, AnswersAndTheirFailures) {
    EXPECT_EQ(DockerHub::get("https://hub.docker.com/x", answering(200, "{}")), "{}");
    const struct {
        int status;
        DockerHubError error;
    } cases[] = {
        {503, DockerHubError::other(503)},
        {304, DockerHubError::other(304)},
        {429, DockerHubError::rateLimited(std::nullopt)},
    };
    for (const auto& c : cases) {
        try {
            DockerHub::get("https://hub.docker.com/x", answering(c.status, ""));
            ADD_FAILURE();
        } catch (const DockerHubError& error) {
            EXPECT_EQ(error, c.error) << c.status;
        }
    }
    EXPECT_STREQ(DockerHubError::other(503).what(), "Docker Hub couldn't answer. Try again in a moment.");
    auto failing = [](http::URLErrorCode code) {
        return [code](const http::Request&) -> http::Fetched { throw http::URLError(code); };
    };
    EXPECT_THROW(DockerHub::get("https://hub.docker.com/x", failing(http::URLErrorCode::notConnectedToInternet)), DockerHubError);
    EXPECT_THROW(DockerHub::get("https://hub.docker.com/x", failing(http::URLErrorCode::cancelled)), dispatch::Cancelled);
    EXPECT_TRUE(hubUserAgent().starts_with("Brisel/"));
}

TEST(DockerHub, TheWaitARateLimitAsksFor) {
    auto wait = [](http::Headers headers) {
        http::Response response;
        response.headers = std::move(headers);
        return DockerHub::waitSeconds(response, 1000.0);
    };
    EXPECT_EQ(wait({{"Retry-After", " 30 "}}), 30);
    EXPECT_EQ(wait({{"Retry-After", "-5"}}), 0);
    EXPECT_EQ(wait({{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}, {"x-ratelimit-reset", "1020.2"}}), 21);
    EXPECT_EQ(wait({{"x-ratelimit-reset", "900"}}), 0);
    EXPECT_EQ(wait({{"x-ratelimit-reset", "inf"}}), std::nullopt);
    EXPECT_EQ(wait({{"x-ratelimit-reset", "1e300"}}), std::nullopt);
    EXPECT_EQ(wait({}), std::nullopt);
}

TEST(DockerHub, LogosFromTheCacheOrOnce) {
    std::string pattern = (fs::temp_directory_path() / "brisel-logos-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const fs::path folder = fs::path(pattern) / "HubLogos";
    const std::string url = "https://example.com/logo.png";
    int asked = 0;
    using Kind = DockerHub::LogoAnswer::Kind;
    EXPECT_EQ(DockerHub::fetchLogo(url, folder, answering(404, "", {}, &asked)).kind, Kind::missing);
    EXPECT_EQ(DockerHub::fetchLogo(url, folder, answering(410, "", {}, &asked)).kind, Kind::missing);
    EXPECT_EQ(DockerHub::fetchLogo(url, folder, answering(200, "<html>", {{"Content-Type", "text/html"}}, &asked)).kind, Kind::missing);
    EXPECT_EQ(DockerHub::fetchLogo(url, folder, answering(200, "", {{"Content-Type", "image/png"}}, &asked)).kind, Kind::missing);
    EXPECT_EQ(DockerHub::fetchLogo(url, folder, answering(500, "", {}, &asked)).kind, Kind::failed);
    auto logo = DockerHub::fetchLogo(url, folder, answering(200, "PNG", {{"Content-Type", "image/png"}}, &asked));
    EXPECT_EQ(logo.kind, Kind::data);
    EXPECT_EQ(asked, 6);
    // From the disk now, without a request.
    auto cached = DockerHub::fetchLogo(url, folder, answering(500, "", {}, &asked));
    EXPECT_EQ(cached.kind, Kind::data);
    EXPECT_EQ(std::string(cached.data.begin(), cached.data.end()), "PNG");
    EXPECT_EQ(asked, 6);
    EXPECT_EQ(DockerHub::fetchLogo(url, std::nullopt, answering(500, "", {}, &asked)).kind, Kind::failed);
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace brisel
