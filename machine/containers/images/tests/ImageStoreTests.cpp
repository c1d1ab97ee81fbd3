#include "foundation/AtomicFile.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/images/BlobFiles.h"
#include "machine/containers/images/ImageStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;

std::string digestOf(char c) {
    return "sha256:" + std::string(64, c);
}

// A store over a folder whose images.json and blobs the test writes.
struct StoreFixture : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("brisel-images-" + std::to_string(::getpid()));
    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(root / "Blobs");
    }
    void TearDown() override { fs::remove_all(root); }

    nlohmann::json record(char id, std::vector<std::string> tags, std::vector<std::string> layers,
                          std::string created = "2024-01-01T00:00:00Z") {
        return {{"Id", digestOf(id)},
                {"RepoTags", tags},
                {"RepoDigests", nlohmann::json::array()},
                {"Created", created},
                {"Layers", layers},
                {"Document", {{"config", {{"Labels", {{"team", "x"}}}}}, {"history", {{{"created_by", "a"}}, {{"created_by", "b"}}}}}}};
    }
    void write(const nlohmann::json& records) {
        writeFileAtomically(root / "images.json", records.dump());
        for (const auto& entry : records) {
            if (!entry.contains("Layers")) continue;
            for (const auto& layer : entry["Layers"]) writeFileAtomically(blobPath(root / "Blobs", layer.get<std::string>()), "layer");
            writeFileAtomically(blobPath(root / "Blobs", entry["Id"].get<std::string>()), "{}");
        }
    }
};

TEST_F(StoreFixture, LoadsOnlyReadableRecords) {
    auto records = nlohmann::json::array({record('a', {"ubuntu:latest"}, {digestOf('1')}), {{"Id", digestOf('b')}}});
    write(records);
    EXPECT_EQ(ImageStore(root).count(), 1u);
    writeFileAtomically(root / "images.json", R"({"Id":"x"})");
    EXPECT_EQ(ImageStore(root).count(), 0u);
    writeFileAtomically(root / "images.json", R"([{"Id":"x","Document":{}}, 5])");
    EXPECT_EQ(ImageStore(root).count(), 0u);
}

TEST_F(StoreFixture, RecordsRoundTripWithoutOptionalKeys) {
    write(nlohmann::json::array({record('a', {"ubuntu:latest"}, {digestOf('1')})}));
    {
        ImageStore store(root);
        store.save();
    }
    auto saved = nlohmann::json::parse(readFileContents(root / "images.json"));
    ASSERT_EQ(saved.size(), 1u);
    for (const char* key : {"Variant", "Parent", "Documents", "TagDocuments"}) EXPECT_FALSE(saved[0].contains(key)) << key;
    EXPECT_EQ(saved[0]["Architecture"].is_string(), true);
}

TEST_F(StoreFixture, FindsByIdNameAndDigest) {
    auto withDigest = record('a', {"docker.io/library/ubuntu:latest"}, {digestOf('1')});
    withDigest["RepoDigests"] = {"ubuntu@" + digestOf('d')};
    write(nlohmann::json::array({withDigest}));
    ImageStore store(root);
    const struct {
        std::string text;
        bool found;
    } cases[] = {
        {"sha256:" + std::string(12, 'a'), true}, {std::string(12, 'a'), true},  {digestOf('a'), true},
        {std::string(11, 'a'), false},            {"ubuntu", true},             {"library/ubuntu:latest", true},
        {"ubuntu:22.04", false},                  {"ubuntu@" + digestOf('d'), true}, {"ubuntu:9@" + digestOf('d'), true},
        {"other@" + digestOf('d'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(store.find(c.text).has_value(), c.found) << c.text;
}

TEST_F(StoreFixture, TagsMoveBetweenImages) {
    write(nlohmann::json::array({record('a', {"app:1"}, {digestOf('1')}), record('b', {"other:latest"}, {digestOf('2')})}));
    ImageStore store(root);
    std::vector<std::string> events;
    store.onEvent = [&](const std::string& action, const std::string&, const std::string& name) { events.push_back(action + " " + name); };
    store.tag(digestOf('b'), "app", "1");
    EXPECT_EQ(store.find(digestOf('a'))->repoTags, std::vector<std::string>{});
    EXPECT_EQ(store.find(digestOf('b'))->repoTags, (std::vector<std::string>{"other:latest", "app:1"}));
    store.tag(digestOf('b'), "app", "1");  // already there: nothing changes
    EXPECT_EQ(store.find(digestOf('b'))->repoTags.size(), 2u);
    store.tag("other", "mine", std::nullopt);
    EXPECT_TRUE(store.find("mine:latest"));
    EXPECT_EQ(events.front(), "tag app:1");
    try {
        store.tag("nothing", "", std::nullopt);
        FAIL();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.status(), 404);  // the source is looked at before the repository
    }
    EXPECT_THROW(store.tag("other", "", std::nullopt), ContainerError);
}

TEST_F(StoreFixture, RemovalUntagsThenDeletesUnsharedBlobs) {
    write(nlohmann::json::array({record('a', {"alpine:latest", "alpine:3"}, {digestOf('1'), digestOf('2')}),
                                 record('b', {"base:1"}, {digestOf('1')})}));
    ImageStore store(root);
    EXPECT_EQ(store.remove("alpine:3", false), nlohmann::json::parse(R"([{"Untagged":"alpine:3"}])"));
    EXPECT_TRUE(store.find("alpine:latest"));
    auto answer = store.remove("alpine", false);
    EXPECT_EQ(answer, nlohmann::json::parse(R"([{"Untagged":"alpine:latest"},{"Deleted":")" + digestOf('a') + R"("}])"));
    EXPECT_FALSE(fs::exists(blobPath(root / "Blobs", digestOf('2'))));  // only the removed image used it
    EXPECT_TRUE(fs::exists(blobPath(root / "Blobs", digestOf('1'))));   // shared with base:1
    EXPECT_FALSE(fs::exists(blobPath(root / "Blobs", digestOf('a'))));
    EXPECT_EQ(ImageStore(root).count(), 1u);  // saved
    try {
        store.remove("alpine", false);
        FAIL();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message(), "No such image: alpine");
    }
}

TEST_F(StoreFixture, RemovalRespectsContainers) {
    write(nlohmann::json::array({record('a', {"app:1"}, {digestOf('1')})}));
    ImageStore store(root);
    bool running = true;
    store.containerUses = [&] { return std::vector<ImageStore::ContainerUse>{{std::string(64, 'c'), digestOf('a'), running}}; };
    for (bool force : {false, true}) {
        try {
            store.remove("app:1", force);
            FAIL();
        } catch (const ContainerError& error) {
            EXPECT_EQ(error.status(), 409);
            EXPECT_EQ(error.message(), "conflict: unable to delete app:1 (cannot be forced) - image is being used by running container " +
                                           std::string(12, 'c'));
        }
    }
    running = false;
    try {
        store.remove(std::string(12, 'a'), false);
        FAIL();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message(), "conflict: unable to delete " + std::string(12, 'a') +
                                       " (must be forced) - image is being used by stopped container " + std::string(12, 'c'));
    }
    EXPECT_EQ(store.remove(std::string(12, 'a'), true), nlohmann::json::parse(R"([{"Untagged":"app:1"}])"));
    EXPECT_TRUE(store.find(digestOf('a')));
    EXPECT_EQ(store.remove(std::string(12, 'a'), true), nlohmann::json::array());
}

TEST_F(StoreFixture, ListFilters) {
    write(nlohmann::json::array({record('a', {"ubuntu:22.04"}, {}, "2024-01-02T00:00:00Z"),
                                 record('b', {"team/app:1"}, {}, "2024-01-03T00:00:00Z"), record('c', {}, {}, "2024-01-01T00:00:00Z")}));
    ImageStore store(root);
    auto ids = [](const nlohmann::json& list) {
        std::string out;
        for (const auto& item : list) out += item["Id"].get<std::string>()[7];
        return out;
    };
    using Filters = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(ids(store.list({})), "bac");  // newest first
    EXPECT_EQ(ids(store.list(Filters{{"dangling", {"1"}}})), "c");
    EXPECT_EQ(ids(store.list(Filters{{"dangling", {"false"}}})), "ba");
    EXPECT_EQ(ids(store.list(Filters{{"reference", {"ubuntu*"}}})), "a");
    EXPECT_EQ(ids(store.list(Filters{{"reference", {"ubuntu"}}})), "a");
    EXPECT_EQ(ids(store.list(Filters{{"reference", {"*/app"}}})), "b");
    EXPECT_EQ(ids(store.list(Filters{{"label", {"team=x"}}})), "bac");
    EXPECT_EQ(ids(store.list(Filters{{"label", {"team=y"}}})), "");
    auto summary = store.list({})[0];
    EXPECT_EQ(summary["Created"], 1704240000);
    EXPECT_EQ(summary["SharedSize"], -1);
}

TEST_F(StoreFixture, ViewsOfARecord) {
    auto entry = record('a', {"app:1"}, {});
    auto image = DockerImage::fromRecord(entry);
    ASSERT_TRUE(image);
    auto history = image->history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["CreatedBy"], "b");
    EXPECT_EQ(history[0]["Id"], digestOf('a'));
    EXPECT_EQ(history[1]["Id"], "<missing>");
    EXPECT_EQ(image->inspect()["RootFS"]["Layers"], nlohmann::json::array());
    EXPECT_EQ(image->imageKey(), std::string(24, 'a'));
    EXPECT_THROW(DockerImage::fromConfig("[1]", digestOf('a'), {}, {}, {}, 0), ContainerError);
}

TEST(BlobFiles, NamesAndMoves) {
    fs::path folder = fs::temp_directory_path() / ("brisel-blobs-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    EXPECT_EQ(blobPath(folder, digestOf('a')), folder / ("sha256-" + std::string(64, 'a')));
    EXPECT_EQ(blobPath(folder, "../x").filename(), "invalid-digest");  // never leaves the folder
    EXPECT_EQ(blobPath(folder, "..").filename(), "invalid-digest");
    EXPECT_EQ(blobPath(folder, "a/b").filename(), "invalid-digest");
    writeFileAtomically(folder / "one", "");
    EXPECT_EQ(fileDigest(folder / "one"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    writeFileAtomically(folder / "target", "same");
    writeFileAtomically(folder / "source", "same");
    ::chmod(folder.c_str(), 0755);
    moveIntoPlace(folder / "source", folder / "target");
    EXPECT_FALSE(fs::exists(folder / "source"));
    EXPECT_EQ(fileSize(folder / "missing"), 0);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace brisel::containers
