#include "shared/codingagents/DotFile.h"
#include "shared/codingagents/ExecutableSearch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class DotFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brisel-dotfile-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        home = fs::path(pattern);
        DotFile::setHomeFolder(home);
    }
    void TearDown() override {
        DotFile::setHomeFolder(std::nullopt);
        fs::remove_all(home);
    }
    static std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
    static std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
    std::string failure(const std::function<void()>& run) {
        try {
            run();
        } catch (const DotFile::Problem& problem) {
            return problem.what();
        }
        return "no failure";
    }
    fs::path home;
};

TEST_F(DotFileTest, ReadsPlainFilesUpToTheLimit) {
    EXPECT_EQ(DotFile::read(home / "missing.json", 10), std::nullopt);
    std::ofstream(home / "ten") << "0123456789";
    EXPECT_EQ(text(*DotFile::read(home / "ten", 10)), "0123456789");
    EXPECT_EQ(failure([&] { DotFile::read(home / "ten", 9); }), "Brisel can't read ~/ten: it isn't a settings file.");
    fs::create_directories(home / ".cursor" / "mcp.json");
    EXPECT_EQ(failure([&] { DotFile::read(home / ".cursor" / "mcp.json", 10); }),
              "Brisel can't read ~/.cursor/mcp.json: it isn't a settings file.");
    ::mkfifo((home / "pipe").c_str(), 0600);
    EXPECT_EQ(failure([&] { DotFile::read(home / "pipe", 10); }), "Brisel can't read ~/pipe: it isn't a settings file.");
    fs::create_symlink(home / "ten", home / "link");
    EXPECT_EQ(text(*DotFile::read(home / "link", 10)), "0123456789");
    std::ofstream(home / "plain") << "x";
    EXPECT_EQ(failure([&] { DotFile::read(home / "plain" / "below", 10); }), "Brisel can't read ~/plain/below: Not a directory");
}

TEST_F(DotFileTest, WritesAtomicallyKeepingModesAndLinks) {
    ::umask(077);
    const fs::path file = home / "a" / "b" / "config.json";
    DotFile::write(bytes("{}"), file, 0644, 0755);
    EXPECT_EQ(text(*DotFile::read(file, 100)), "{}");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(fs::status(home / "a").permissions() & fs::perms::all, fs::perms(0755));
    ::umask(022);

    fs::permissions(file, fs::perms(0600));
    DotFile::write(bytes("{\"a\": 1}"), file, 0644, 0755);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

    // Through a link: the target changes, the link stays.
    fs::create_symlink(file, home / "link.json");
    DotFile::write(bytes("linked"), home / "link.json", 0644, 0755);
    EXPECT_TRUE(fs::is_symlink(home / "link.json"));
    EXPECT_EQ(text(*DotFile::read(file, 100)), "linked");

    // A failed rename (a folder in the way) leaves no temporary and nothing changed.
    fs::create_directories(home / "taken" / "config.json" / "inside");
    EXPECT_EQ(failure([&] { DotFile::write(bytes("x"), home / "taken" / "config.json", 0644, 0755); }).substr(0, 42),
              "Brisel can't write ~/taken/config.json: Is");
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "taken"), fs::directory_iterator()), 1);

    std::ofstream(home / "plain") << "x";
    EXPECT_EQ(failure([&] { DotFile::write(bytes("x"), home / "plain" / "f" / "g.json", 0644, 0755); }),
              "Brisel can't write ~/plain/f/g.json: Not a directory");
}

TEST_F(DotFileTest, SearchFoldersInOrderWithoutRepeats) {
    for (const char* version : {"18.2.0", "20.9.0", "20.10.0"}) fs::create_directories(home / ".nvm/versions/node" / version);
    fs::create_directories(home / ".fnm/node-versions/v22.1.0");
    auto folders = executableSearchDirectories(home, {{"PATH", "/usr/bin:relative/bin::/custom/bin"}});
    ASSERT_GE(folders.size(), 3u);
    EXPECT_EQ(folders[0], "/usr/bin");
    EXPECT_EQ(folders[1], "/custom/bin");
    EXPECT_EQ(folders[2], (home / ".local/bin").string());
    EXPECT_EQ(std::count(folders.begin(), folders.end(), "/usr/bin"), 1);
    std::vector<std::string> tail(folders.end() - 4, folders.end());
    EXPECT_EQ(tail, (std::vector<std::string>{(home / ".nvm/versions/node/20.10.0/bin").string(),
                                              (home / ".nvm/versions/node/20.9.0/bin").string(),
                                              (home / ".nvm/versions/node/18.2.0/bin").string(),
                                              (home / ".fnm/node-versions/v22.1.0/installation/bin").string()}));
}

}  // namespace
}  // namespace brisel
