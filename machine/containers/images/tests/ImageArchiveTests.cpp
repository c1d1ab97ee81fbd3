#include "foundation/AtomicFile.h"
#include "machine/containers/images/ImageArchives.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;

struct LayoutFixture : ::testing::Test {
    fs::path folder = fs::temp_directory_path() / ("brisel-layout-" + std::to_string(::getpid()));
    void SetUp() override {
        fs::remove_all(folder);
        fs::create_directories(folder / "blobs" / "sha256");
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string blob(const std::string& name, const nlohmann::json& value) {
        writeFileAtomically(folder / "blobs" / "sha256" / name, value.dump());
        return "sha256:" + name;
    }
};

TEST(ImageArchives, BlobPaths) {
    EXPECT_EQ(ociBlobPath("sha256:abc"), "blobs/sha256/abc");
    for (const char* bad : {"sha256:../x", "sha256:a/b", "abc", "sha256:", ":abc", "sha256:a..b"}) EXPECT_EQ(ociBlobPath(std::string(bad)), std::nullopt) << bad;
    EXPECT_EQ(ociBlobPath(std::nullopt), std::nullopt);
    EXPECT_TRUE(isArchiveRelativePath("blobs/sha256/x"));
    for (const char* bad : {"/etc/passwd", "../x", "a/../../b", ""}) EXPECT_FALSE(isArchiveRelativePath(bad)) << bad;
}

TEST_F(LayoutFixture, ResolvesIndexesToOneImage) {
    std::string arm = blob("arm", {{"config", {{"digest", "sha256:carm"}}}, {"layers", {{{"digest", "sha256:l1"}}, {{"digest", "nocolon"}}}}});
    std::string amd = blob("amd", {{"config", {{"digest", "sha256:camd"}}}, {"layers", nlohmann::json::array()}});
    std::string attestation = blob("att", {{"config", {{"digest", "sha256:catt"}}}});
    std::string index = blob("index", {{"manifests",
                                        {{{"digest", attestation}, {"annotations", {{"vnd.docker.reference.type", "attestation-manifest"}}}},
                                         {{"digest", amd}, {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}},
                                         {{"digest", arm}, {"platform", {{"os", "linux"}, {"architecture", "arm64"}}}}}}});
    auto image = resolveOCILayoutImage(index, folder);
    ASSERT_TRUE(image);
    // The engine's platform is the host's.
#if defined(__aarch64__)
    EXPECT_EQ(image->config, "blobs/sha256/carm");
    EXPECT_EQ(image->layers, std::vector<std::string>{"blobs/sha256/l1"});
#else
    EXPECT_EQ(image->config, "blobs/sha256/camd");
#endif
    // Five nested indexes are too deep.
    std::string inner = arm;
    for (int i = 0; i < 5; ++i) inner = blob("nest" + std::to_string(i), {{"manifests", {{{"digest", inner}}}}});
    EXPECT_FALSE(resolveOCILayoutImage(inner, folder));
}

TEST_F(LayoutFixture, ReadsBothLayouts) {
    std::string image = blob("img", {{"config", {{"digest", "sha256:cfg"}}}, {"layers", {{{"digest", "sha256:l1"}}}}});
    writeFileAtomically(folder / "index.json",
                        nlohmann::json{{"manifests",
                                        {{{"digest", image}, {"annotations", {{"io.containerd.image.name", "app:1"}}}},
                                         {{"digest", image}, {"annotations", {{"io.containerd.image.name", "app:latest"}}}},
                                         {{"digest", image}, {"annotations", {{"org.opencontainers.image.ref.name", "latest"}}}},
                                         {{"nodigest", 1}}}}}
                            .dump());
    auto images = readArchiveImages(folder);
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0].repoTags, (std::vector<std::string>{"app:1", "app:latest"}));
    // A save layout wins, even an empty one; paths that leave the folder are not taken.
    writeFileAtomically(folder / "manifest.json", "[]");
    EXPECT_EQ(readArchiveImages(folder)->size(), 0u);
    writeFileAtomically(folder / "manifest.json",
                        R"([{"Config":"../../etc/passwd","Layers":[]},{"Config":"c","Layers":["/etc/shadow"]},{"Config":"ok","Layers":["a/l"],"RepoTags":["x:1"]},{"Layers":[]}])");
    images = readArchiveImages(folder);
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0].config, "ok");
    fs::remove(folder / "manifest.json");
    fs::remove(folder / "index.json");
    EXPECT_FALSE(readArchiveImages(folder));
}

TEST(ImageChanges, AppliesInstructions) {
    nlohmann::json config = nlohmann::json::object();
    applyImageChanges({"CMD [\"a\",\"b\",\"c\"]", "entrypoint echo hi", "ENV PATH=/usr/bin", "ENV PATH /bin", "ENV A=1 B=2",
                       "LABEL \"k\"=\"v\"", "EXPOSE 80 443/udp", "VOLUME /data /logs", "VOLUME [\"/x\"]", "WORKDIR /w", "USER 1000",
                       "HEALTHCHECK NONE", "CMD", "ONBUILD RUN x"},
                      config);
    EXPECT_EQ(config["Cmd"], nlohmann::json({"a", "b", "c"}));
    EXPECT_EQ(config["Entrypoint"], nlohmann::json({"/bin/sh", "-c", "echo hi"}));
    EXPECT_EQ(config["Env"], nlohmann::json({"PATH=/bin", "A=1 B=2"}));
    EXPECT_EQ(config["Labels"], nlohmann::json({{"k", "v"}}));
    EXPECT_EQ(config["ExposedPorts"].size(), 2u);
    EXPECT_TRUE(config["ExposedPorts"].contains("80/tcp"));
    EXPECT_EQ(config["Volumes"].size(), 3u);
    EXPECT_EQ(config["WorkingDir"], "/w");
    EXPECT_FALSE(config.contains("Healthcheck"));
    EXPECT_EQ(commandArguments("[\"a\", 1]"), (std::vector<std::string>{"/bin/sh", "-c", "[\"a\", 1]"}));
}

}  // namespace
}  // namespace brisel::containers
