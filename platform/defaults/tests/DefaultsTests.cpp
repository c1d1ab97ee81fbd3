#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace defaults {
namespace {

namespace fs = std::filesystem;

class DefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brisel-defaults-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override {
        clearArguments();
        std::error_code error;
        fs::remove_all(folder, error);
    }
    fs::path folder;
};

TEST_F(DefaultsTest, ValuesKeepTheirTypes) {
    Store store(folder, "com.dravik.Brisel");
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1766000000123));
    store.set("data", Data{0, 1, 255});
    store.set("text", std::string("hello"));
    store.set("flag", false);
    store.set("count", int64_t(-42));
    store.set("when", when);
    Store again(folder, "com.dravik.Brisel");  // as another process would see it
    EXPECT_EQ(again.data("data"), (Data{0, 1, 255}));
    EXPECT_EQ(again.string("text"), "hello");
    EXPECT_EQ(again.boolean("flag"), false);
    EXPECT_EQ(again.integer("count"), -42);
    EXPECT_EQ(again.date("when"), when);
    // A getter of another type answers nothing rather than converting.
    EXPECT_EQ(again.string("data"), std::nullopt);
    EXPECT_EQ(again.boolean("text"), std::nullopt);
    EXPECT_EQ(again.integer("flag"), std::nullopt);
    again.remove("text");
    EXPECT_EQ(store.string("text"), std::nullopt);
    EXPECT_EQ(fs::status(store.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DefaultsTest, DamagedFilesCountAsEmpty) {
    Store store(folder, "d");
    std::ofstream(store.file()) << "{not json";
    EXPECT_EQ(store.object("x"), std::nullopt);
    store.set("x", true);  // and a write starts afresh
    EXPECT_EQ(store.boolean("x"), true);
    std::ofstream(store.file()) << R"({"a": {"integer": 1.5}, "b": {"bool": "yes"}, "c": 5, "d": {"data": "@@"}})";
    for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(store.object(key), std::nullopt) << key;
}

TEST_F(DefaultsTest, ADamagedFileIsKeptBesideTheNewOne) {
    std::string deep(600, '[');
    deep += std::string(600, ']');
    const struct {
        const char* what;
        std::string contents;
        off_t size;  // grown to this (with a hole) when larger than the contents
    } cases[] = {
        {"not JSON", R"({"kept": {"bool": true}, "other": {"string": "x")", 0},
        {"not an object", R"([{"kept": {"bool": true}}])", 0},
        {"nested too deeply", R"({"kept": {"bool": true}, "deep": )" + deep + "}", 0},
        {"too large", R"({"kept": {"bool": true}})", off_t(17) << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        Store store(folder, "d");
        std::ofstream(store.file()) << c.contents;
        if (c.size) fs::resize_file(store.file(), uintmax_t(c.size));
        const uintmax_t damagedSize = fs::file_size(store.file());

        EXPECT_EQ(store.boolean("kept"), std::nullopt);  // unreadable: nothing in it counts
        store.set("x", true);
        EXPECT_EQ(store.boolean("x"), true);
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("d.json.damaged-")) kept.push_back(entry.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(fs::file_size(kept[0]), damagedSize);
        std::ifstream in(kept[0]);
        std::string head(c.contents.size(), '\0');
        in.read(head.data(), std::streamsize(head.size()));
        EXPECT_EQ(head, c.contents);
        // The next change finds a sound file and keeps nothing more aside.
        store.set("y", false);
        EXPECT_EQ(store.boolean("x"), true);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);  // file, lock, kept
    }
}

TEST_F(DefaultsTest, ArgumentsAnswerFirst) {
    Store store(folder, "d");
    store.set("BriselLibraryRoot", std::string("/from/file"));
    const char* argv[] = {"Brisel", "--terminal-tab", "-BriselLibraryRoot", "/tmp/lib", "-7", "x"};
    setArguments(6, argv);
    EXPECT_EQ(store.string("BriselLibraryRoot"), "/tmp/lib");
    EXPECT_EQ(store.object("7"), std::nullopt);
    clearArguments();
    EXPECT_EQ(store.string("BriselLibraryRoot"), "/from/file");
}

TEST_F(DefaultsTest, ConcurrentWritersKeepEveryKey) {
    constexpr int writers = 4, keys = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Store store(folder, "shared");
            for (int k = 0; k < keys; ++k) store.set("w" + std::to_string(w) + "k" + std::to_string(k), int64_t(k));
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Store store(folder, "shared");
    for (int w = 0; w < writers; ++w)
        for (int k = 0; k < keys; ++k)
            EXPECT_EQ(store.integer("w" + std::to_string(w) + "k" + std::to_string(k)), k);
}

TEST_F(DefaultsTest, MainAppStoreFollowsTheFolder) {
    setFolder(folder);
    mainAppDefaults().set("BriselLocalNetwork", false);
    EXPECT_TRUE(fs::exists(folder / "com.dravik.Brisel.json"));
    EXPECT_EQ(Store(folder, mainAppDomain).boolean("BriselLocalNetwork"), false);
    setFolder({});
    EXPECT_EQ(defaults::folder(), defaultFolder());
    EXPECT_EQ(defaultFolder().filename(), "defaults");
}

}  // namespace
}  // namespace defaults
