// The GET /system/df document: kinds by API version, layer sizes shared between images, and the
// classic and per-kind forms.
#include "machine/containers/images/DockerDiskUsage.h"

#include "machine/containers/api/ContainerError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel::containers {
namespace {

using json = nlohmann::json;
using Kinds = DockerDiskUsage::Kinds;

TEST(DockerDiskUsage, VersionsAndKinds) {
    const struct {
        const char* a;
        const char* b;
        bool before;
    } versions[] = {{"1.9", "1.42", true}, {"1.42", "1.42", false}, {"1.42.0", "1.42", false}, {"1.43", "1.42", false},
                    {"1.x", "1.1", true},  {"2", "1.99", false}};
    for (const auto& c : versions) EXPECT_EQ(DockerDiskUsage::apiVersionIsBefore(c.a, c.b), c.before) << c.a << " " << c.b;

    using Types = std::optional<std::vector<std::string>>;
    const struct {
        Types types;
        std::optional<std::string> version;
        Kinds kinds;
    } cases[] = {
        {std::nullopt, "1.44", {true, true, true, true}},
        {Types({"volume"}), "1.41", {true, true, true, true}},
        {Types({"image", "volume"}), "1.44", {true, false, true, false}},
        {Types({"build-cache", "container"}), std::nullopt, {false, true, false, true}},
        {Types(std::vector<std::string>{}), "1.44", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(DockerDiskUsage::kinds(c.types, c.version), c.kinds);
    try {
        DockerDiskUsage::kinds(Types({"image", "bogus"}), "1.44");
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.message(), "unknown object type: bogus");
    }
}

TEST(DockerDiskUsage, SharedLayersCountOnce) {
    const int64_t megabytes = 10 << 20;
    std::map<std::string, int64_t> blobs = {{"sha256:shared", megabytes}, {"sha256:a", 100}, {"sha256:b", 200}};
    auto size = [&](const std::string& digest) { return blobs.count(digest) ? blobs[digest] : 0; };
    auto sizes = DockerDiskUsage::layerSizes({{"A", {"sha256:shared", "sha256:a", "sha256:a"}}, {"B", {"sha256:shared", "sha256:b", "sha256:gone"}}},
                                             {"A"}, size);
    EXPECT_EQ(sizes.shared["A"], megabytes);
    EXPECT_EQ(sizes.shared["B"], megabytes);
    EXPECT_EQ(sizes.total, megabytes + 300);
    EXPECT_EQ(sizes.reclaimable, 200);  // only B's own layer: A is in use
}

TEST(DockerDiskUsage, DocumentForms) {
    json images = json::array({{{"Containers", 1}, {"Size", 50}, {"SharedSize", 10}}, {{"Containers", 0}, {"Size", 30}, {"SharedSize", 10}}});
    json containers = json::array({{{"State", "running"}, {"SizeRw", 5}}, {{"State", "exited"}, {"SizeRw", 7}}, {{"State", "created"}}});
    json volumes = json::array({{{"UsageData", {{"Size", 100}, {"RefCount", 1}}}}, {{"UsageData", {{"Size", 40}, {"RefCount", 0}}}},
                                {{"UsageData", {{"Size", -1}, {"RefCount", 0}}}}});
    json cache = json::array({{{"InUse", true}, {"Size", 3}}, {{"Shared", true}, {"Size", 4}}, {{"Size", 5}}});

    auto old = DockerDiskUsage::document(&images, 80, std::nullopt, &containers, &volumes, &cache, std::nullopt, "1.44", true);
    EXPECT_EQ(old["LayersSize"], 80);
    EXPECT_TRUE(old.contains("BuildCache"));
    EXPECT_FALSE(old.contains("ImageUsage"));

    auto plain = DockerDiskUsage::document(&images, 80, std::nullopt, &containers, &volumes, &cache, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(plain.contains("Images"));
    EXPECT_EQ(plain["ImageUsage"], json({{"TotalCount", 2}, {"ActiveCount", 1}, {"TotalSize", 80}, {"Reclaimable", 20}}));
    EXPECT_EQ(plain["ContainerUsage"], json({{"TotalCount", 3}, {"ActiveCount", 1}, {"TotalSize", 12}, {"Reclaimable", 7}}));
    EXPECT_EQ(plain["VolumeUsage"], json({{"TotalCount", 3}, {"ActiveCount", 1}, {"TotalSize", 140}, {"Reclaimable", 40}}));
    EXPECT_EQ(plain["BuildCacheUsage"], json({{"TotalCount", 3}, {"ActiveCount", 1}, {"TotalSize", 12}, {"Reclaimable", 5}}));

    auto verbose = DockerDiskUsage::document(&images, 80, 33, nullptr, nullptr, nullptr, std::nullopt, "1.52", true);
    EXPECT_FALSE(verbose.contains("Images"));
    EXPECT_EQ(verbose["ImageUsage"]["Reclaimable"], 33);
    EXPECT_EQ(verbose["ImageUsage"]["Items"], images);
    EXPECT_FALSE(verbose.contains("ContainerUsage"));

    json none = json::array();
    auto folderOnly = DockerDiskUsage::document(nullptr, 0, std::nullopt, nullptr, nullptr, &none, 4096, std::nullopt, true);
    EXPECT_EQ(folderOnly["BuildCacheUsage"],
              json({{"TotalCount", 0}, {"ActiveCount", 0}, {"TotalSize", 4096}, {"Reclaimable", 4096}, {"Items", json::array()}}));
}

}  // namespace
}  // namespace brisel::containers
