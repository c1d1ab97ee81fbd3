#include "app/containers/DockerHubSearch.h"
#include "app/containers/tests/FakeHub.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

struct FakeHub : testing::FakeHub {
    FakeHub() : testing::FakeHub(404) {}
};

DockerHubTag tag(std::string name, bool arm64 = true) { return DockerHubTag{std::move(name), std::nullopt, arm64, true}; }

TEST(DockerHubTags, ReleasesAndPrereleases) {
    EXPECT_EQ(DockerHub::releaseTag({tag("17"), tag("17.2-alpine"), tag("18-rc1"), tag("latest-beta"), tag("16.4")}), "17");
    EXPECT_EQ(DockerHub::releaseTag({tag("17.2-alpine"), tag("16.4"), tag("16"), tag("15.9")}), "16.4");
    EXPECT_EQ(DockerHub::releaseTag({tag("1.25", false), tag("1.24")}), "1.24");
    EXPECT_EQ(DockerHub::releaseTag({tag("nightly-2024"), tag("edge")}), "nightly-2024");
    EXPECT_EQ(DockerHub::releaseTag({tag("bookworm"), tag("3-slim"), tag("3.12")}), "3.12");
    EXPECT_EQ(DockerHub::releaseTag({}), std::nullopt);
    for (const char* pre : {"1.0a1", "3.12b2", "2.0-RC1", "next-preview", "v2.0.0-beta.1", "snapshot"})
        EXPECT_TRUE(DockerHub::isPrerelease(pre)) << pre;
    for (const char* release : {"a1", "1.0a", "3.12", "alpine", "bookworm-slim", "1b"}) EXPECT_FALSE(DockerHub::isPrerelease(release)) << release;
    using Numbers = std::pair<std::vector<int64_t>, bool>;
    EXPECT_EQ(DockerHub::versionNumbers("17"), Numbers({17}, true));
    EXPECT_EQ(DockerHub::versionNumbers("16.4-bookworm"), Numbers({16, 4}, false));
    EXPECT_EQ(DockerHub::versionNumbers("latest"), Numbers({}, false));
    EXPECT_EQ(DockerHub::versionNumbers("1."), Numbers({1}, false));
    EXPECT_EQ(DockerHub::versionNumbers("1.99999999999999999999"), Numbers({1}, false));
}

TEST(DockerHubTags, ListsSingleTagsAndTheDefault) {
    FakeHub hub;
    const std::string list = "https://hub.test/v2/namespaces/library/repositories/postgres/tags?page_size=100";
    hub.answers[list] = {200, R"({"results": [
        {"name": "17", "last_updated": "2024-01-02T03:04:05.5Z", "images": [{"os": "linux", "architecture": "arm64", "variant": "v8"}]},
        {"name": "win", "images": [{"os": "windows", "architecture": "amd64"}]},
        {"name": "bare", "images": []},
        {"name": "armv7", "images": [{"os": "linux", "architecture": "arm64", "variant": "v7"}, {"os": "linux", "architecture": "amd64"}]},
        {"name": ""}, 3]})"};
    auto tags = hub.service.tags("library", "postgres", "  ");
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].name, "17");
    EXPECT_TRUE(tags[0].arm64);
    EXPECT_TRUE(tags[0].updated);
    EXPECT_EQ(tags[1], (DockerHubTag{"bare", std::nullopt, false, false}));
    EXPECT_FALSE(tags[2].arm64);
    EXPECT_TRUE(tags[2].amd64);

    // No latest: the release; the list is asked once within fifteen minutes.
    EXPECT_EQ(hub.service.defaultTag("library", "postgres"), "17");
    EXPECT_EQ(hub.asked.size(), 2u);  // the list, then latest (a 404, cached as absent)
    EXPECT_EQ(hub.service.defaultTag("library", "postgres"), "17");
    EXPECT_EQ(hub.asked.size(), 2u);

    hub.answers["https://hub.test/v2/namespaces/library/repositories/ubuntu/tags/latest"] = {200, R"({"name": "latest"})"};
    EXPECT_EQ(hub.service.defaultTag("library", "ubuntu"), "latest");
    EXPECT_EQ(hub.asked.back(), "https://hub.test/v2/namespaces/library/repositories/ubuntu/tags/latest");

    // A repository that doesn't exist: empty, remembered.
    hub.asked.clear();
    EXPECT_TRUE(hub.service.tags("no", "such", "x y").empty());
    EXPECT_TRUE(hub.service.tags("no", "such", "x y").empty());
    EXPECT_EQ(hub.asked, std::vector<std::string>{"https://hub.test/v2/namespaces/no/repositories/such/tags?page_size=100&name=x%20y"});
    hub.answers["https://hub.test/v2/namespaces/a/repositories/b/tags?page_size=100"] = {500, ""};
    EXPECT_THROW(hub.service.tags("a", "b", ""), DockerHubError);
}

TEST(DockerHubTags, TheRegistryImageBehindAMicrosoftRepository) {
    FakeHub hub;
    auto describe = [&](const std::string& text) {
        std::string escaped;
        for (char c : text) escaped += c == '"' ? std::string("\\\"") : c == '\n' ? std::string("\\n") : std::string(1, c);
        hub.answers["https://hub.test/v2/repositories/microsoft/mssql-server/"] = {200, R"({"full_description": ")" + escaped + "\"}"};
    };
    describe("docker pull mcr.microsoft.com/mssql/server:2022-latest\nmcr.microsoft.com/mssql/server:2022-latest and "
             "mcr.microsoft.com/mssql/server:2022-latest. Also mcr.microsoft.com/mssql/tools, mcr.microsoft.com/mssql/tools.");
    auto link = hub.service.microsoftImage(std::nullopt, "microsoft/mssql-server");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->registry, "mcr.microsoft.com");
    EXPECT_EQ(link->repository, "mssql/server");
    EXPECT_EQ(link->tag, std::nullopt);  // a ":" ends the name the description gives
    describe("See https://mcr.microsoft.com/en-us/artifact/mar/mssql/server and mcr.microsoft.com/product/mssql/server/about");
    EXPECT_EQ(hub.service.microsoftImage(std::nullopt, "microsoft/mssql-server"), std::nullopt);
    describe("mcr.microsoft.com/b/two and mcr.microsoft.com/a/one");
    EXPECT_EQ(hub.service.microsoftImage(std::nullopt, "microsoft/mssql-server")->repository, "a/one");
    EXPECT_EQ(hub.service.microsoftImage(std::string("ghcr.io"), "microsoft/mssql-server"), std::nullopt);
    EXPECT_EQ(hub.service.microsoftImage(std::nullopt, "bitnami/redis"), std::nullopt);
}

}  // namespace
}  // namespace brisel
