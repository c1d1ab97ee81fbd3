#include "app/containers/ContainerCreation.h"
#include "app/containers/ContainerGallery.h"
#include "app/containers/DockerHub.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brisel {
namespace {

using namespace ContainerGallery;

std::string found(const KnownImage* image) { return image ? image->reference : "nothing"; }

TEST(ContainerGallery, FindsTheRowOfAReferenceOrACard) {
    ASSERT_EQ(knownImages().size(), 13u);
    for (const char* reference : {"nginx", "library/nginx", "nginx:1.27", "docker.io/library/nginx", "nginx@sha256:abc"})
        EXPECT_EQ(found(knownImage(reference)), "nginx") << reference;
    for (const char* reference : {"bitnami/nginx", "a/b/c", "ghcr.io/library/nginx", "mcr.microsoft.com/other/server"})
        EXPECT_EQ(found(knownImage(reference)), "nothing") << reference;
    for (const char* reference : {"mcr.microsoft.com/mssql/server:2022-latest", "mcr.microsoft.com/mssql/server@sha256:abc"})
        EXPECT_EQ(found(knownImage(reference)), "mcr.microsoft.com/mssql/server") << reference;

    EXPECT_EQ(found(knownImage("library", "redis", std::nullopt)), "redis");
    EXPECT_EQ(found(knownImage("bitnami", "redis", std::nullopt)), "nothing");
    EXPECT_EQ(found(knownImage("mssql", "server", std::string("mcr.microsoft.com"))), "mcr.microsoft.com/mssql/server");

    const KnownImage* mssql = knownImage("mcr.microsoft.com/mssql/server");
    ASSERT_TRUE(mssql);
    EXPECT_EQ(mssql->settings[0].kind, (std::variant<std::string, Setting::Password>(std::string("Y"))));
    EXPECT_TRUE(mssql->settings[0].isConsent);
    EXPECT_EQ(mssql->settings[1].alternatives, (std::vector<std::string>{"SA_PASSWORD", "MSSQL_SA_PASSWORD_FILE"}));
    EXPECT_EQ(ContainerCreation::suggestedName("mcr.microsoft.com/mssql/server:2022-latest"), "mssql");
    EXPECT_EQ(knownImage("nginx")->tint, (Tint{0x009639, 0x0B7A33}));
}

TEST(ContainerGallery, DefaultTags) {
    std::vector<std::string> asked;
    TagSources sources{
        [&](const std::string& registry, const std::string& repository) {
            asked.push_back(registry + " " + repository);
            if (repository == "broken/app") throw std::runtime_error("The registry didn't answer.");
            return std::string("2");
        },
        [&](const std::string& space, const std::string& name) -> std::optional<std::string> {
            asked.push_back("hub " + space + "/" + name);
            if (name == "ubuntu") return std::string("24.04");
            return std::nullopt;
        },
    };
    EXPECT_EQ(defaultTag("rabbitmq", sources), "management");
    EXPECT_EQ(defaultTag("ubuntu", sources), "24.04");
    EXPECT_EQ(defaultTag("bitnami/redis", sources), "latest");
    EXPECT_EQ(defaultTag("ghcr.io/team/app", sources), "2");
    EXPECT_EQ(defaultTag("a/b/c", sources), "latest");
    EXPECT_EQ(asked, (std::vector<std::string>{"hub library/ubuntu", "hub bitnami/redis", "ghcr.io team/app"}));
    EXPECT_THROW(defaultTag("ghcr.io/broken/app", sources), std::runtime_error);
}

TEST(DockerHub, RepositoryNames) {
    using Repository = std::optional<DockerHub::Repository>;
    EXPECT_EQ(DockerHub::splitRepository("nginx"), Repository({"library", "nginx"}));
    EXPECT_EQ(DockerHub::splitRepository("bitnami/redis"), Repository({"bitnami", "redis"}));
    for (const char* bad : {"", "a/b/c", "/a", "a/"}) EXPECT_EQ(DockerHub::splitRepository(bad), Repository()) << bad;
    EXPECT_EQ(DockerHub::repositoryOf("index.docker.io/bitnami/redis:7@sha256:x"), Repository({"bitnami", "redis"}));
    EXPECT_EQ(DockerHub::repositoryOf("localhost:5000/app"), Repository());
    EXPECT_EQ(DockerHub::repositoryOf("team:5000/app"), Repository());
}

}  // namespace
}  // namespace brisel
