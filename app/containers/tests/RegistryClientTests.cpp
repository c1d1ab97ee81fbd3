#include "app/containers/RegistryClient.h"
#include "platform/http/URLError.h"
#include "platform/http/tests/TestServer.h"

#include <gtest/gtest.h>

#include <map>

namespace brisel {
namespace {

using Kind = RegistryError::Kind;

// Answers by path (query included) from a table of the test's; every URL asked is kept.
struct FakeRegistry {
    struct Canned {
        int status = 200;
        std::string body;
        http::Headers headers;
    };
    std::map<std::string, Canned> answers;
    std::vector<std::string> asked;
    RegistryClient client() {
        return RegistryClient([this](const http::Request& request) {
            asked.push_back(request.url);
            std::string path = request.url.substr(request.url.find('/', 8));
            auto found = answers.find(path);
            http::Fetched fetched;
            fetched.response.status = found == answers.end() ? 404 : found->second.status;
            if (found != answers.end()) {
                fetched.body = found->second.body;
                fetched.response.headers = found->second.headers;
            }
            return fetched;
        });
    }
};

Kind failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const RegistryError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no failure";
    return Kind::other;
}

TEST(RegistryClient, SchemesAndTokenAddresses) {
    for (const char* local : {"localhost:5000", "127.0.0.1:5000", "localhost"}) EXPECT_EQ(RegistryClient::scheme(local), "http");
    for (const char* remote : {"LOCALHOST:5000", "[::1]:5000", "ghcr.io", "127.0.0.2"}) EXPECT_EQ(RegistryClient::scheme(remote), "https");

    const struct {
        std::string challenge;
        std::string registry;
        std::optional<std::string> url;
    } cases[] = {
        {R"(Bearer realm="https://auth.example.com/token",service="registry.example.com",scope="repository:a/b:pull")",
         "registry.example.com", "https://auth.example.com/token?service=registry.example.com&scope=repository%3aa%2fb%3apull"},
        {R"(bearer realm="https://auth.example.com/token?x=1")", "registry.example.com",
         "https://auth.example.com/token?x=1&scope=repository%3ateam%2fapp%3apull"},
        {R"(Basic realm="Registry")", "registry.example.com", std::nullopt},
        {R"(Bearer service="x")", "registry.example.com", std::nullopt},
        // Where a realm may not send us: another scheme, plain http elsewhere, and this machine's
        // loopback for a registry that isn't on it.
        {R"(Bearer realm="file:///etc/passwd")", "registry.example.com", std::nullopt},
        {R"(Bearer realm="http://auth.example.com/token")", "registry.example.com", std::nullopt},
        {R"(Bearer realm="http://127.0.0.1:9000/token")", "registry.example.com", std::nullopt},
        {R"(Bearer realm="http://auth.example.com/token")", "localhost:5000", std::nullopt},
        {R"(Bearer realm="http://127.0.0.1:9000/token")", "127.0.0.1:5000", "http://127.0.0.1:9000/token?scope=repository%3ateam%2fapp%3apull"},
    };
    for (const auto& c : cases) {
        auto url = RegistryClient::tokenURL(c.challenge, "team/app", c.registry);
        if (c.url && url) {
            // curl writes the escapes in either case; compare without regard to it.
            std::string a = *url, b = *c.url;
            for (auto* s : {&a, &b})
                for (char& ch : *s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(a, b) << c.challenge;
        } else {
            EXPECT_EQ(url, c.url) << c.challenge;
        }
    }

    EXPECT_EQ(RegistryClient::nextPagePath(R"(</v2/a/tags/list?n=1000&last=x>; rel="next")"), "/v2/a/tags/list?n=1000&last=x");
    EXPECT_EQ(RegistryClient::nextPagePath(R"(<https://elsewhere.example/v2/a/tags/list?last=y>; rel="next")"),
              "/v2/a/tags/list?last=y");
    EXPECT_EQ(RegistryClient::nextPagePath(R"(</v2/a/tags/list>; rel="prev")"), std::nullopt);
    EXPECT_EQ(RegistryClient::nextPagePath(R"(>/v2/a<; rel="next")"), std::nullopt);
}

TEST(RegistryClient, AnonymousTokensOnALoopbackServer) {
    http::testing::TestServer server;
    const std::string registry = "127.0.0.1:" + std::to_string(server.port());
    const std::string challenge = "Bearer realm=\\\"http://" + registry + "/token\\\",service=\\\"reg\\\"";
    server.setScript({R"({"status": 401, "headers": {"WWW-Authenticate": ")" + challenge + R"("}})",
                      R"({"status": 200, "body": "{\"access_token\": \"abc\"}"})",
                      R"({"status": 200, "body": "{\"name\": \"team/app\", \"tags\": [\"1\", \"2\"]}"})"});
    RegistryClient client;
    EXPECT_EQ(client.tags(registry, "team/app"), (std::vector<std::string>{"1", "2"}));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[1].find("/token?service=reg&scope=repository%3"), std::string::npos) << log[1];
    EXPECT_EQ(log[1].find("Authorization"), std::string::npos) << log[1];
    EXPECT_NE(log[1].find("Brisel"), std::string::npos) << log[1];
    EXPECT_NE(log[2].find(R"("Authorization": "Bearer abc")"), std::string::npos) << log[2];

    // A token refused twice ends as denied without a second token; Basic and foreign realms are
    // denied without asking anyone for a token.
    const std::string foreign = "Bearer realm=\\\"http://auth.example.com/token\\\"";
    const struct {
        std::vector<std::string> script;
        size_t requests;
    } cases[] = {
        {{R"({"status": 401, "headers": {"WWW-Authenticate": ")" + challenge + R"("}})", R"({"status": 200, "body": "{\"token\": \"t\"}"})",
          R"({"status": 401, "headers": {"WWW-Authenticate": ")" + challenge + R"("}})"}, 3},
        {{R"({"status": 401, "headers": {"WWW-Authenticate": "Basic realm=\"r\""}})"}, 1},
        {{R"({"status": 401})"}, 1},
        {{R"({"status": 401, "headers": {"WWW-Authenticate": ")" + foreign + R"("}})"}, 1},
        {{R"({"status": 401, "headers": {"WWW-Authenticate": ")" + challenge + R"("}})", R"({"status": 200, "body": "{}"})"}, 2},
        {{R"({"status": 401, "headers": {"WWW-Authenticate": ")" + challenge + R"("}})", R"({"status": 500, "body": "{\"token\": \"t\"}"})"}, 2},
    };
    for (const auto& c : cases) {
        http::testing::TestServer again;
        const std::string host = "127.0.0.1:" + std::to_string(again.port());
        std::vector<std::string> script;
        for (std::string line : c.script) {
            for (size_t at = line.find(registry); at != std::string::npos; at = line.find(registry, at + host.size()))
                line.replace(at, registry.size(), host);
            script.push_back(line);
        }
        again.setScript(script);
        EXPECT_EQ(failure([&] { client.tags(host, "team/app"); }), Kind::denied) << c.script[0];
        EXPECT_EQ(again.requests().size(), c.requests) << c.script[0];
    }
}

TEST(RegistryClient, AnswersPastTheLimitAreAFailedTransfer) {
    http::testing::TestServer server;
    server.writeFile("v2/team/app/tags/list", std::string(RegistryClient::answerLimit + 1, ' '));
    RegistryClient client;
    EXPECT_EQ(failure([&] { client.tags("127.0.0.1:" + std::to_string(server.port()), "team/app"); }), Kind::unreachable);
}

TEST(RegistryClient, StatusesAndWhatIsNotARegistry) {
    FakeRegistry fake;
    RegistryClient client = fake.client();
    const struct {
        int status;
        std::string body;
        Kind kind;
    } cases[] = {
        {403, "", Kind::denied}, {404, "", Kind::notFound}, {429, "", Kind::other}, {500, "", Kind::other},
        {200, "<html>Welcome</html>", Kind::notRegistry}, {200, R"({"some": "json"})", Kind::notRegistry},
    };
    for (const auto& c : cases) {
        fake.answers["/v2/a/b/tags/list?n=1000"] = {c.status, c.body, {}};
        EXPECT_EQ(failure([&] { client.tags("r.example", "a/b"); }), c.kind) << c.status << c.body;
    }
    try {
        fake.answers["/v2/a/b/tags/list?n=1000"] = {429, "", {}};
        client.tags("r.example", "a/b");
    } catch (const RegistryError& error) {
        EXPECT_STREQ(error.what(), "r.example couldn't answer (429). Try again in a moment.");
        EXPECT_EQ(error, RegistryError::other("r.example", 429));
    }
    EXPECT_EQ(failure([&] { client.tags("bad host", "a/b"); }), Kind::notFound);
}

TEST(RegistryClient, PagesUpToFifty) {
    FakeRegistry fake;
    fake.answers["/v2/a/b/tags/list?n=1000"] = {200, R"({"name": "a/b", "tags": ["1"]})",
                                                {{"Link", R"(<https://elsewhere.example/v2/a/b/tags/list?page=1>; rel="next")"}}};
    for (int page = 1; page < 60; ++page)
        fake.answers["/v2/a/b/tags/list?page=" + std::to_string(page)] = {
            200, page == 2 ? R"({"name": "a/b", "tags": null})" : R"({"tags": ["x"]})",
            {{"Link", "</v2/a/b/tags/list?page=" + std::to_string(page + 1) + R"(>; rel="next")"}}};
    auto tags = fake.client().tags("r.example", "a/b");
    EXPECT_EQ(fake.asked.size(), 50u);
    EXPECT_EQ(tags.size(), 49u);  // page 2 added nothing
    EXPECT_EQ(fake.asked[1], "https://r.example/v2/a/b/tags/list?page=1");
}

TEST(RegistryClient, LinuxArchitectures) {
    FakeRegistry fake;
    RegistryClient client = fake.client();
    auto manifest = [&](const std::string& body) { fake.answers["/v2/a/b/manifests/1"] = {200, body, {}}; };
    manifest(R"({"schemaVersion": 2, "manifests": [
        {"platform": {"os": "linux", "architecture": "arm64", "variant": "v8"}},
        {"platform": {"os": "linux", "architecture": "arm64"}},
        {"platform": {"os": "unknown", "architecture": "unknown"}},
        {"platform": {"os": "linux", "architecture": "unknown"}},
        {"platform": {"os": "windows", "architecture": "amd64"}},
        {"platform": {"os": "linux", "architecture": "amd64"}}]})");
    EXPECT_EQ(client.platforms("r.example", "a/b", "1"), (std::vector<std::string>{"arm64", "amd64"}));
    manifest(R"({"schemaVersion": 2, "manifests": [{"platform": {"os": "windows", "architecture": "amd64"}}]})");
    EXPECT_EQ(failure([&] { client.platforms("r.example", "a/b", "1"); }), Kind::notLinux);
    manifest(R"({"schemaVersion": 1, "fsLayers": [], "architecture": "amd64"})");
    EXPECT_EQ(client.platforms("r.example", "a/b", "1"), std::vector<std::string>{"amd64"});

    manifest(R"({"schemaVersion": 2, "config": {"digest": "sha256:c"}})");
    const struct {
        std::string config;
        std::optional<Kind> kind;
    } configs[] = {
        {R"({"architecture": "arm64", "os": "linux"})", std::nullopt},
        {R"({"architecture": "arm64"})", std::nullopt},
        {R"({"architecture": "amd64", "os": "windows"})", Kind::notLinux},
        {R"({"os": "linux"})", Kind::notRegistry},
    };
    for (const auto& c : configs) {
        fake.answers["/v2/a/b/blobs/sha256:c"] = {200, c.config, {}};
        if (c.kind) EXPECT_EQ(failure([&] { client.platforms("r.example", "a/b", "1"); }), *c.kind) << c.config;
        else EXPECT_EQ(client.platforms("r.example", "a/b", "1").size(), 1u) << c.config;
    }
    manifest(R"({"schemaVersion": 2})");
    EXPECT_EQ(failure([&] { client.platforms("r.example", "a/b", "1"); }), Kind::notRegistry);
}

TEST(RegistryClient, DefaultTagsAndTheirOrder) {
    const std::string signature = "sha256-" + std::string(64, 'a');
    EXPECT_EQ(RegistryClient::orderedTags({"alpine", "1.2", "1.10", "v3", "latest", "2022-latest", signature + ".sig"}, std::nullopt),
              (std::vector<std::string>{"latest", "2022-latest", "v3", "1.10", "1.2", "alpine"}));
    EXPECT_EQ(RegistryClient::orderedTags({"1.2", "alpine", "latest"}, std::string("alpine")),
              (std::vector<std::string>{"alpine", "latest", "1.2"}));
    EXPECT_EQ(RegistryClient::orderedTags({signature + ".att", "sha256-" + std::string(64, 'A'), signature + ".sig2"}, std::string("x")),
              (std::vector<std::string>{signature + ".sig2", "sha256-" + std::string(64, 'A')}));

    FakeRegistry fake;
    const std::string index = R"({"schemaVersion": 2, "manifests": [{"platform": {"os": "linux", "architecture": "arm64"}}]})";
    fake.answers["/v2/a/b/manifests/latest"] = {200, index, {}};
    EXPECT_EQ(fake.client().defaultTag("r.example", "a/b").first, "latest");
    EXPECT_EQ(fake.asked.size(), 1u);

    fake.answers.erase("/v2/a/b/manifests/latest");
    fake.answers["/v2/a/b/tags/list?n=1000"] = {200, R"({"tags": ["1.0", "2022-latest", ")" + signature + R"("]})", {}};
    fake.answers["/v2/a/b/manifests/2022-latest"] = {200, index, {}};
    EXPECT_EQ(fake.client().defaultTag("r.example", "a/b").first, "2022-latest");
    fake.answers["/v2/a/b/tags/list?n=1000"] = {200, R"({"tags": [")" + signature + R"("]})", {}};
    try {
        fake.client().defaultTag("r.example", "a/b");
        ADD_FAILURE();
    } catch (const RegistryError& error) {
        EXPECT_EQ(error, RegistryError::notFound("r.example", "a/b"));
    }
    fake.answers["/v2/a/b/manifests/latest"] = {200, R"({"schemaVersion": 2, "manifests": []})", {}};
    EXPECT_EQ(failure([&] { fake.client().defaultTag("r.example", "a/b"); }), Kind::notLinux);
}

}  // namespace
}  // namespace brisel
