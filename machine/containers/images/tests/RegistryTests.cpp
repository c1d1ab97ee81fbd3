#include "foundation/Base64.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/images/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brisel::containers {
namespace {

TEST(Registry, LocalHosts) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"localhost:5000", true}, {"LOCALHOST", true},     {"127.0.0.1:5000", true}, {"127.9.9.9", true},
        {"[::1]:5000", true},     {"[::1]", true},         {"::1", false},           {"128.0.0.1", false},
        {"example.com", false},   {"localhost.evil", false}, {"[::2]:5000", false},  {"[::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Registry::isLocalRegistryHost(c.host), c.local) << c.host;
}

TEST(Registry, BaseAddresses) {
    ::unsetenv("BRISEL_DOCKERHUB_MIRROR");
    EXPECT_EQ(Registry(ImageName::parse("127.0.0.1:5000/a"), {}, false).base(), "http://127.0.0.1:5000");
    EXPECT_EQ(Registry(ImageName::parse("ghcr.io/a/b"), {}, false).base(), "https://ghcr.io");
    EXPECT_EQ(Registry(ImageName::parse("busybox"), {}, false).base(), "https://registry-1.docker.io");
    ::setenv("BRISEL_DOCKERHUB_MIRROR", "127.0.0.1:5555", 1);
    EXPECT_EQ(Registry(ImageName::parse("busybox"), {}, false).base(), "http://127.0.0.1:5555");
    EXPECT_EQ(Registry(ImageName::parse("busybox"), {}, true).base(), "https://registry-1.docker.io");
    ::setenv("BRISEL_DOCKERHUB_MIRROR", "", 1);
    EXPECT_EQ(Registry(ImageName::parse("busybox"), {}, false).base(), "https://registry-1.docker.io");
    ::unsetenv("BRISEL_DOCKERHUB_MIRROR");
}

TEST(RegistryAuth, DecodesHeaders) {
    std::string standard = base64Encode(std::string_view(R"({"username":"u","password":"p?>","identitytoken":""})"));
    std::string urlSafe = standard;
    for (auto& c : urlSafe) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (urlSafe.ends_with("=")) urlSafe.pop_back();
    for (const auto& text : {standard, urlSafe}) {
        auto auth = RegistryAuth::decodeHeader(text);
        EXPECT_EQ(auth.username, "u");
        EXPECT_EQ(auth.password, "p?>");
        EXPECT_EQ(auth.identityToken, std::nullopt);
    }
    const char* useless[] = {"", "!!!", "e30", "WzFd" /* [1] */};
    for (const char* text : useless) {
        auto auth = RegistryAuth::decodeHeader(std::string(text));
        EXPECT_FALSE(auth.username) << text;
        EXPECT_FALSE(auth.password) << text;
        EXPECT_FALSE(auth.identityToken) << text;
    }
    auto empty = RegistryAuth::decodeHeader(base64Encode(std::string_view(R"({"username":"","password":""})")));
    EXPECT_EQ(empty.username, std::nullopt);
    EXPECT_EQ(empty.password, "");
}

TEST(Registry, ChallengesWithoutTheNetwork) {
    Registry anonymous(ImageName::parse("127.0.0.1:9/a"), {}, true);
    try {
        anonymous.authenticate("Basic realm=\"x\"");
        FAIL();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.status(), 401);
        EXPECT_EQ(error.message(), "pull access denied for 127.0.0.1:9/a: the registry needs an account; docker login 127.0.0.1:9 first");
    }
    Registry signedIn(ImageName::parse("127.0.0.1:9/a"), {"user", "pass", std::nullopt}, true);
    signedIn.authenticate("basic realm=\"x\"");
    EXPECT_EQ(signedIn.authorization(), "Basic dXNlcjpwYXNz");
    try {
        signedIn.authenticate("Bearer service=\"x\"");
        FAIL();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message(), "The registry's sign-in has no address.");
    }
    try {
        signedIn.authenticate("Negotiate " + std::string(100, 'x'));
        FAIL();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message().size(), std::string("The registry asks for a sign-in Brisel doesn't know: ").size() + 60);
    }
}

}  // namespace
}  // namespace brisel::containers
