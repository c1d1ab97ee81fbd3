#include "machine/containers/api/ContainerError.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/Registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel::containers {
namespace {

const std::string hex64(64, 'a');

TEST(ImageName, Parses) {
    const struct {
        std::string text;
        std::string registry, repository;
        std::optional<std::string> tag, digest;
        std::string familiar, reference;
    } cases[] = {
        {"ubuntu", "docker.io", "library/ubuntu", "latest", std::nullopt, "ubuntu", "ubuntu:latest"},
        {" someone/app:1.0\t", "docker.io", "someone/app", "1.0", std::nullopt, "someone/app", "someone/app:1.0"},
        {"localhost/app", "localhost", "app", "latest", std::nullopt, "localhost/app", "localhost/app:latest"},
        {"localhost:5000/team/app", "localhost:5000", "team/app", "latest", std::nullopt, "localhost:5000/team/app",
         "localhost:5000/team/app:latest"},
        {"LocalHost/app", "docker.io", "localhost/app", "latest", std::nullopt, "localhost/app", "localhost/app:latest"},
        {"index.docker.io/ubuntu", "docker.io", "library/ubuntu", "latest", std::nullopt, "ubuntu", "ubuntu:latest"},
        {"registry-1.docker.io/x/y", "docker.io", "x/y", "latest", std::nullopt, "x/y", "x/y:latest"},
        {"ubuntu@sha256:" + hex64, "docker.io", "library/ubuntu", std::nullopt, "sha256:" + hex64, "ubuntu",
         "ubuntu@sha256:" + hex64},
        {"ubuntu:22.04@sha256:" + hex64, "docker.io", "library/ubuntu", "22.04", "sha256:" + hex64, "ubuntu",
         "ubuntu:22.04@sha256:" + hex64},
        {"Ubuntu", "docker.io", "library/ubuntu", "latest", std::nullopt, "ubuntu", "ubuntu:latest"},
        {"127.0.0.1:5000/t/bb:v1", "127.0.0.1:5000", "t/bb", "v1", std::nullopt, "127.0.0.1:5000/t/bb", "127.0.0.1:5000/t/bb:v1"},
        {"", "docker.io", "library/", "latest", std::nullopt, "", ":latest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto name = ImageName::parse(c.text);
        EXPECT_EQ(name.registry, c.registry);
        EXPECT_EQ(name.repository, c.repository);
        EXPECT_EQ(name.tag, c.tag);
        EXPECT_EQ(name.digest, c.digest);
        EXPECT_EQ(name.familiarName(), c.familiar);
        EXPECT_EQ(name.reference(), c.reference);
    }
    EXPECT_EQ(ImageName::parse("ubuntu").fullText(), ImageName::parse("docker.io/library/ubuntu:latest").fullText());
}

TEST(ImageName, Validation) {
    const struct {
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {"ubuntu", std::nullopt},
        {"ABCDEF", std::nullopt},
        {"sha256:" + std::string(64, 'f'), std::nullopt},
        {"sha256:abc", std::nullopt},
        {"localhost:5000/team/app:1.0", std::nullopt},
        {"[::1]:5000/app", std::nullopt},
        {"app@sha256:" + hex64, std::nullopt},
        {"Ubuntu", "invalid reference format: repository name (Ubuntu) must be lowercase"},
        {"Ubuntu:22.04", "invalid reference format: repository name (Ubuntu) must be lowercase"},
        {"a:b:c", "invalid reference format"},
        {"", "invalid reference format"},
        {"app@sha256:abc", "invalid reference format"},
        {"UP per", "invalid reference format"},
        {std::string(65, 'a'), std::nullopt},  // a valid one-component name
        {std::string(65, 'A'), "invalid reference format: repository name (" + std::string(65, 'A') + ") must be lowercase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            validateImageReference(c.text);
            EXPECT_EQ(c.error, std::nullopt);
        } catch (const ContainerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(std::optional<std::string>(error.message()), c.error);
        }
    }
    // A long hostile text is refused without running away.
    EXPECT_THROW(validateImageReference(std::string(100000, 'a') + "-_-" + std::string(100000, '-') + "!"), ContainerError);
}

TEST(Platform, ParsesAndMatches) {
    EXPECT_EQ(Platform::parse(std::nullopt).description(), "linux/" + hostArchitecture());
    EXPECT_EQ(Platform::parse("linux/aarch64/v8").description(), "linux/arm64/v8");
    EXPECT_EQ(Platform::parse("linux/x86_64").description(), "linux/amd64");
    EXPECT_EQ(Platform::parse("//linux//arm//v7/extra").description(), "linux/arm/v7");
    auto arm = Platform::parse("linux/arm64");
    EXPECT_TRUE(arm.matches(nlohmann::json::parse(R"({"platform":{"os":"linux","architecture":"arm64","variant":"v8"}})")));
    EXPECT_FALSE(arm.matches(nlohmann::json::parse(R"({"platform":{"os":"linux","architecture":"amd64"}})")));
    EXPECT_FALSE(arm.matches(nlohmann::json::parse(R"({"platform":{"os":"linux","architecture":5}})")));
    EXPECT_FALSE(arm.matches(nlohmann::json::parse(R"({"platform":"linux/arm64"})")));
}

TEST(Registry, SelectsThePlatformsEntry) {
    auto entries = nlohmann::json::parse(R"([
        {"digest":"amd","platform":{"os":"linux","architecture":"amd64"}},
        {"digest":"v7","platform":{"os":"linux","architecture":"arm64","variant":"v7"}},
        {"digest":"plain","platform":{"os":"linux","architecture":"arm64"}}])");
    const struct {
        const char* platform;
        std::optional<std::string> digest;
    } cases[] = {
        {"linux/arm64", "plain"}, {"linux/arm64/v8", "v7"}, {"linux/arm64/v7", "v7"}, {"linux/amd64", "amd"}, {"linux/s390x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = Registry::selectManifest(entries, Platform::parse(c.platform));
        EXPECT_EQ(chosen ? std::optional((*chosen)["digest"].get<std::string>()) : std::nullopt, c.digest) << c.platform;
    }
    auto onlyV8 = nlohmann::json::parse(R"([{"digest":"v8","platform":{"os":"linux","architecture":"arm64","variant":"v8"}}])");
    EXPECT_EQ((*Registry::selectManifest(onlyV8, Platform::parse("linux/arm64")))["digest"], "v8");
}

}  // namespace
}  // namespace brisel::containers
