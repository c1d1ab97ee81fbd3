#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/pasteboard/Pasteboard.h"

namespace pasteboard {
namespace {

namespace fs = std::filesystem;

TEST(PasteboardTypes, MapToMIMETypesAndBack) {
    const struct {
        std::string_view type;
        std::string mime;
    } cases[] = {
        {Type::text, "text/plain;charset=utf-8"}, {Type::fileURL, "text/uri-list"}, {Type::png, "image/png"},
        {Type::html, "text/html"},                {Type::concealed, "x-kde-passwordManagerHint"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mimeType(c.type), c.mime);
        EXPECT_EQ(pasteboardType(c.mime), std::string(c.type));
    }
    EXPECT_EQ(pasteboardType("text/plain"), std::string(Type::text));
    EXPECT_EQ(mimeType("com.example.private"), std::nullopt);
    EXPECT_EQ(pasteboardType("application/x-unknown"), std::nullopt);
}

TEST(PasteboardItems, FilesTextAndStamps) {
    MemoryPasteboard board;
    EXPECT_EQ(board.changeCount(), 0);
    board.setFiles({"/tmp/a b/100%.txt", "/tmp/ü"});
    EXPECT_EQ(board.changeCount(), 1);
    EXPECT_EQ(board.filePaths(), (std::vector<std::string>{"/tmp/a b/100%.txt", "/tmp/ü"}));
    EXPECT_EQ(board.text(), std::nullopt);
    uint64_t files = board.stateStamp();
    board.setText("hello");
    EXPECT_EQ(board.text(), "hello");
    EXPECT_NE(board.stateStamp(), files);
    board.setText("hello");
    EXPECT_EQ(board.changeCount(), 3) << "every change counts, even to the same contents";
    EXPECT_FALSE(board.holdsConcealed());
    board.setItems({Item{{std::string(Type::text), {'p'}}, {std::string(Type::concealed), {}}}});
    EXPECT_TRUE(board.holdsConcealed());
}

class NamedPasteboards : public ::testing::Test {
protected:
    fs::path folder = fs::temp_directory_path() / ("pasteboards-" + std::to_string(::getpid()));
    void TearDown() override { fs::remove_all(folder); }
};

TEST_F(NamedPasteboards, AreSharedByInstancesAndProcesses) {
    NamedPasteboard one("test", folder.string());
    NamedPasteboard two("test", folder.string());
    NamedPasteboard other("other", folder.string());
    EXPECT_EQ(one.changeCount(), 0);
    EXPECT_TRUE(one.items().empty());
    one.setText("shared");
    EXPECT_EQ(two.text(), "shared");
    EXPECT_EQ(two.changeCount(), 1);
    EXPECT_EQ(other.text(), std::nullopt);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    pid_t child = ::fork();
    if (child == 0) {
        NamedPasteboard mine("test", folder.string());
        mine.setFiles({"/tmp/from child"});
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(one.filePaths(), std::vector<std::string>{"/tmp/from child"});
    EXPECT_EQ(one.changeCount(), 2);
}

TEST_F(NamedPasteboards, RefuseBadNamesAndReadDamageAsEmpty) {
    for (const std::string& name : std::vector<std::string>{"", ".hidden", "a/b", "../x", std::string(65, 'a'), "sp ace"})
        EXPECT_THROW(NamedPasteboard(name, folder.string()), std::invalid_argument) << name;
    NamedPasteboard board("damaged", folder.string());
    { std::ofstream(board.path()) << "not a property list"; }
    EXPECT_TRUE(board.items().empty());
    board.setText("mended");
    EXPECT_EQ(board.text(), "mended");
}

TEST(GeneralPasteboard, IsTheNamedOneWhenTheSettingNamesOne) {
    ::setenv("BRISEL_PASTEBOARD", "general-test", 1);
    auto board = generalPasteboard();
    NamedPasteboard same("general-test");
    board->setText("through the setting");
    EXPECT_EQ(same.text(), "through the setting");
    std::filesystem::remove(same.path());
    std::filesystem::remove(same.path() + ".lock");
    ::setenv("BRISEL_PASTEBOARD", "../elsewhere", 1);
    EXPECT_THROW(generalPasteboard(), std::invalid_argument);
    ::unsetenv("BRISEL_PASTEBOARD");
}

}  // namespace
}  // namespace pasteboard
