#include "app/containers/ImageLink.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

std::string shown(const std::optional<ImageLink>& link) {
    if (!link) return "nothing";
    return link->registry.value_or("hub") + " " + link->repository + (link->tag ? " " + *link->tag : "");
}

TEST(ImageLink, PastedText) {
    const std::string long129(129, 'a');
    const struct {
        std::string text;
        std::string link;
    } cases[] = {
        {"nginx", "nothing"},
        {"nginx:1.25", "hub library/nginx 1.25"},
        {"docker pull nginx", "hub library/nginx"},
        {"docker.io/nginx", "hub library/nginx"},
        {"docker.io/library/nginx", "hub library/nginx"},
        {"REGISTRY-1.docker.io/bitnami/redis", "hub bitnami/redis"},
        {"sudo docker image pull --platform linux/amd64 -q redis:7 && docker run redis:7", "hub library/redis 7"},
        {"$ sudo docker pull nginx", "nothing"},
        {"$ podman pull quay.io/prometheus/node-exporter", "quay.io prometheus/node-exporter"},
        {"Nerdctl\npull\tghcr.io/a/b:1", "ghcr.io a/b 1"},
        {"docker pull --platform linux/arm64", "nothing"},
        {"docker pull --platform linux/arm64 ; nginx", "nothing"},
        {"docker run nginx", "nothing"},
        {"docker pull", "nothing"},
        {"nginx redis", "nothing"},
        {"localhost:5000/team/app", "localhost:5000 team/app"},
        {"localhost:5000/team/app:2", "localhost:5000 team/app 2"},
        {"LOCALHOST:5000/team/app", "localhost:5000 team/app"},
        {"team/app", "nothing"},
        {"Example.COM/team/app", "example.com team/app"},
        {"nginx@sha256:abc", "nothing"},
        {"team/App:1", "nothing"},
        {"team//app:1", "nothing"},
        {"nginx:" + long129, "nothing"},
        {"nginx:" + std::string(128, 'a'), "hub library/nginx " + std::string(128, 'a')},
        {"nginx:", "nothing"},
        {"a/" + std::string(509, 'b') + ":1", "nothing"},  // 513 characters
        {"a/" + std::string(508, 'b') + ":1", "hub a/" + std::string(508, 'b') + " 1"},
        {"https://hub.docker.com/_/nginx", "hub library/nginx"},
        {"https://www.hub.docker.com/r/bitnami/redis", "hub bitnami/redis"},
        {"https://hub.docker.com/repository/docker/me/tool", "hub me/tool"},
        {"https://hub.docker.com/layers/library/nginx/1.25/images/sha256-abc", "hub library/nginx 1.25"},
        {"https://hub.docker.com/layers/nginx/library/nginx/latest/images/sha256-abc", "hub library/nginx latest"},
        {"https://hub.docker.com/layers/me/tool/v2/images/x", "hub me/tool v2"},
        {"https://hub.docker.com/u/someone", "nothing"},
        {"https://github.com/Acme/widgets/pkgs/container/Tool", "ghcr.io acme/tool"},
        {"https://github.com/orgs/Acme/packages/container/package/Tool", "ghcr.io acme/tool"},
        {"https://github.com/Acme/widgets", "nothing"},
        {"https://quay.io/repository/prometheus/node-exporter?tab=tags", "quay.io prometheus/node-exporter"},
        {"https://gallery.ecr.aws/nginx/nginx", "public.ecr.aws nginx/nginx"},
        {"https://gallery.ecr.aws/nginx", "nothing"},
        {"https://mcr.microsoft.com/en-us/artifact/mar/mssql/server/tags", "mcr.microsoft.com mssql/server"},
        {"https://mcr.microsoft.com/en-us/product/dotnet/runtime/about", "mcr.microsoft.com dotnet/runtime"},
        {"https://mcr.microsoft.com/en-us", "nothing"},
        {"http://registry.example.com:5000/team/app", "registry.example.com:5000 team/app"},
        {"https://registry.example.com/team/a%70p", "registry.example.com team/app"},
        {"https://registry.example.com/", "nothing"},
        {"ftp://registry.example.com/team/app", "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(ImageLink::fromText(c.text)), c.link) << c.text;
}

TEST(ImageLink, ReferencesAndDigests) {
    EXPECT_EQ(shown(ImageLink::parse("nginx", false)), "hub library/nginx");
    EXPECT_EQ(shown(ImageLink::parse("nginx@sha256:abc", false)), "nothing");
    EXPECT_EQ(shown(ImageLink::parse("nginx:1@sha256:abc", true)), "hub library/nginx 1");
    EXPECT_EQ(shown(ImageLink::parse("a--b__c/e", false)), "hub a--b__c/e");
    EXPECT_EQ(shown(ImageLink::parse("a--b__c.d/e", false)), "nothing");  // a registry name can't hold "_"
    EXPECT_EQ(shown(ImageLink::parse("a___b/e", false)), "nothing");
    EXPECT_EQ(shown(ImageLink::parse("host:123456/a", false)), "nothing");
}

TEST(ImageLink, WebPages) {
    EXPECT_EQ(ImageLink::webPage("mcr.microsoft.com", "mssql/server"), "https://mcr.microsoft.com/artifact/mar/mssql/server");
    EXPECT_EQ(ImageLink::webPage("quay.io", "a/b"), "https://quay.io/repository/a/b");
    EXPECT_EQ(ImageLink::webPage("public.ecr.aws", "nginx/nginx"), "https://gallery.ecr.aws/nginx/nginx");
    EXPECT_EQ(ImageLink::webPage("ghcr.io", "a/b"), std::nullopt);
    EXPECT_EQ(ImageLink::webPage("QUAY.IO", "a/b"), std::nullopt);
}

}  // namespace
}  // namespace brisel
