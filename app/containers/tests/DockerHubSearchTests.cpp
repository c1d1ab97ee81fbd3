#include "app/containers/DockerHubSearch.h"
#include "app/containers/tests/FakeHub.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

struct FakeHub : testing::FakeHub {
    FakeHub() : testing::FakeHub(503) {}
};

const std::string searchURL = "https://hub.test/api/search/v4?query=postgres&from=0&size=30&type=image&badges=official,verified_publisher,open_source,none";

TEST(DockerHubSearch, RequestsAndPaging) {
    FakeHub hub;
    EXPECT_EQ(hub.service.search("  ", 1000, 30), DockerHubPage{});
    EXPECT_TRUE(hub.asked.empty());
    for (auto [from, size, count] : {std::tuple{990, 30, 10}, {0, 0, 1}, {0, 500, 100}}) {
        hub.asked.clear();
        EXPECT_THROW(hub.service.search("x", from, size), DockerHubError);
        ASSERT_FALSE(hub.asked.empty());
        EXPECT_NE(hub.asked[0].find("&size=" + std::to_string(count) + "&"), std::string::npos) << hub.asked[0];
    }
    hub.asked.clear();
    EXPECT_THROW(hub.service.search(" \n", 0, 30), DockerHubError);
    EXPECT_EQ(hub.asked, std::vector<std::string>{"https://hub.test/api/search/v4?query=&from=0&size=30&type=image&badges=official&sort=pull_count&order=desc"});

    auto results = [](int count) {
        std::string list;
        for (int i = 0; i < count; ++i) list += std::string(i ? "," : "") + R"({"id": "a/b)" + std::to_string(i) + R"(", "type": "image"})";
        return "[" + list + "]";
    };
    hub.answers["https://hub.test/api/search/v4?query=q&from=960&size=30&type=image&badges=official,verified_publisher,open_source,none"] =
        {200, R"({"total": 5000, "results": )" + results(30) + "}"};
    EXPECT_EQ(hub.service.search("q", 960, 30).next, 990);
    hub.answers["https://hub.test/api/search/v4?query=q&from=990&size=10&type=image&badges=official,verified_publisher,open_source,none"] =
        {200, R"({"total": 5000, "results": )" + results(10) + "}"};
    EXPECT_EQ(hub.service.search("q", 990, 30).next, std::nullopt);
    hub.answers["https://hub.test/api/search/v4?query=q&from=30&size=30&type=image&badges=official,verified_publisher,open_source,none"] =
        {200, R"({"total": 45, "results": )" + results(15) + "}"};
    EXPECT_EQ(hub.service.search("q", 30, 30).next, std::nullopt);
    hub.answers["https://hub.test/api/search/v4?query=r&from=0&size=30&type=image&badges=official,verified_publisher,open_source,none"] =
        {200, R"({"results": )" + results(3) + "}"};
    EXPECT_EQ(hub.service.search("r", 0, 30).total, 3);
}

TEST(DockerHubSearch, CardsFromLenientAnswers) {
    FakeHub hub;
    hub.answers[searchURL] = {200, R"({"total": 7, "results": [
        {"id": "postgres", "type": "image", "short_description": "  The database. \n", "badge": "official",
         "star_count": 14000, "raw_pull_count": 1000000000, "architectures": [{"name": "unknown"}, {"name": "arm64"}, 5],
         "logo_url": {"small": "https://img.example/pg.png"}},
        {"id": "bitnami/postgresql", "type": "image", "badge": "verified_publisher", "star_count": "many",
         "logo_url": {"large": "https://www.gravatar.com/avatar/abc?s=80&d=mm"}},
        {"id": "x/y", "type": "image", "badge": "gold", "logo_url": {"large": "http://img.example/y.png"}},
        {"id": "x/z", "type": "image", "logo_url": {"large": "https://gravatar.com/avatar/d41d8cd98f00b204e9800998ecf8427e"}},
        {"id": "plug/in", "type": "plugin"},
        {"id": "a/b/c", "type": "image"},
        {"id": "old/one", "type": "image", "short_description": "  Deprecated: use new/one"},
        7
    ]})"};
    DockerHubPage page = hub.service.search("postgres", 0, 30);
    ASSERT_EQ(page.items.size(), 4u);
    EXPECT_EQ(page.total, 7);
    const DockerHubImage& pg = page.items[0];
    EXPECT_EQ(pg.id(), "library/postgres");
    EXPECT_EQ(pg.description, "The database.");
    EXPECT_EQ(pg.badge, DockerHubImage::Badge::official);
    EXPECT_EQ(pg.pulls, 1000000000);
    EXPECT_EQ(pg.architectures, std::vector<std::string>{"arm64"});
    EXPECT_EQ(pg.logoURL, "https://img.example/pg.png");
    EXPECT_EQ(pg.pageURL("https://hub.test"), "https://hub.test/_/postgres");
    EXPECT_EQ(page.items[1].badge, DockerHubImage::Badge::verifiedPublisher);
    EXPECT_EQ(page.items[1].stars, 0);
    EXPECT_EQ(page.items[1].architectures, std::nullopt);
    EXPECT_EQ(page.items[1].logoURL, "https://www.gravatar.com/avatar/abc?s=80&d=404");
    EXPECT_EQ(page.items[1].pageURL("https://hub.test"), "https://hub.test/r/bitnami/postgresql");
    EXPECT_EQ(page.items[2].badge, DockerHubImage::Badge::none);
    EXPECT_EQ(page.items[2].logoURL, std::nullopt);
    EXPECT_EQ(page.items[3].logoURL, std::nullopt);
}

TEST(DockerHubSearch, ALooselyWrittenLogoAddressComesOutInTheFormThatIsFetched) {
    EXPECT_EQ(DockerHub::logoURL("https:/img.example/x.png"), "https://img.example/x.png");
    EXPECT_EQ(DockerHub::logoURL("https:/w/ww.gravatar.com/avatar/x?s=80&d=mm"), "https://w/ww.gravatar.com/avatar/x?s=80&d=mm");
    EXPECT_EQ(DockerHub::logoURL("http://img.example/x.png"), std::nullopt);
}

TEST(DockerHubSearch, TheIndexSearchStandsInAndTheCacheCountsFifteenMinutes) {
    FakeHub hub;
    const std::string index = "https://index.test/v1/search?q=postgres&n=30";
    hub.answers[index] = {200, R"({"num_results": 2, "results": [
        {"name": "postgres", "description": "db", "is_official": true, "pull_count": 5},
        {"name": "old/pg", "description": "DEPRECATED"}]})"};
    DockerHubPage fallback = hub.service.search("postgres", 0, 30);
    EXPECT_EQ(hub.asked, (std::vector<std::string>{searchURL, index}));
    ASSERT_EQ(fallback.items.size(), 1u);
    EXPECT_EQ(fallback.items[0].badge, DockerHubImage::Badge::official);
    EXPECT_EQ(fallback.total, 2);
    EXPECT_EQ(fallback.next, std::nullopt);

    // Both failing: the search's own failure. Rate limited: no fallback.
    hub.answers.erase(index);
    hub.asked.clear();
    try {
        hub.service.search("postgres", 0, 30);
        ADD_FAILURE();
    } catch (const DockerHubError& error) {
        EXPECT_EQ(error, DockerHubError::other(503));
    }
    hub.answers[searchURL] = {429, ""};
    hub.asked.clear();
    EXPECT_THROW(hub.service.search("postgres", 0, 30), DockerHubError);
    EXPECT_EQ(hub.asked.size(), 1u);
    hub.answers[searchURL] = {200, "<html>"};
    hub.asked.clear();
    EXPECT_THROW(hub.service.search("postgres", 0, 30), DockerHubError);
    EXPECT_EQ(hub.asked.size(), 2u);  // not JSON counts as a failed answer, so the index is asked

    hub.answers[searchURL] = {200, R"({"total": 0, "results": []})"};
    hub.asked.clear();
    hub.service.search("postgres", 0, 30);
    hub.time += 899;
    hub.service.search("postgres", 0, 30);
    EXPECT_EQ(hub.asked.size(), 1u);
    hub.time += 1;
    hub.service.search("postgres", 0, 30);
    EXPECT_EQ(hub.asked.size(), 2u);
}

TEST(DockerHubSearch, CardsOfOtherRegistriesAndTheCacheLimit) {
    DockerHubImage mssql = DockerHubImage::fromLink(*ImageLink::parse("mcr.microsoft.com/mssql/server:2022", false), std::nullopt);
    EXPECT_EQ(mssql.hubNamespace, "mssql");
    EXPECT_EQ(mssql.name, "server");
    EXPECT_EQ(mssql.id(), "mcr.microsoft.com/mssql/server");
    DockerHubImage app = DockerHubImage::fromLink(ImageLink{std::string("registry.test"), "app", std::nullopt},
                                                  std::vector<std::string>{"arm64"});
    EXPECT_EQ(app.hubNamespace, "");
    EXPECT_EQ(app.id(), "registry.test/app");

    DockerHub::Answers<int> answers;
    for (int i = 0; i < 199; ++i) answers.store(i, "old" + std::to_string(i), 0);
    answers.store(1, "young", 800);
    answers.store(2, "one more", 901);  // 200 held: the 199 old ones are past their time and go
    EXPECT_EQ(answers.cachedValue("young", 901), 1);
    EXPECT_EQ(answers.cachedValue("old0", 901), std::nullopt);
    EXPECT_EQ(DockerHub::makeURL("https://h.test/x", {{"q", "a b/c,d"}}), "https://h.test/x?q=a%20b%2Fc,d");
    EXPECT_EQ(DockerHub::makeURL("https://h.test/x", {}), "https://h.test/x");
}

}  // namespace
}  // namespace brisel
