#include "platform/tools/Tools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

namespace tools {
namespace {

namespace fs = std::filesystem;

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brisel-tools-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(folder, error);
    }
    fs::path folder;
};

TEST_F(ToolsTest, RunPassesArgumentsVerbatimAndCollectsOutput) {
    // An argument with shell syntax in it reaches the program as one argument, untouched.
    Outcome outcome = run("printf", {"%s|", "a b", "$(echo no)", "; rm -rf x"});
    EXPECT_TRUE(outcome.status.succeeded());
    EXPECT_EQ(outcome.output, "a b|$(echo no)|; rm -rf x|");
    Outcome input = run("cat", {}, "fed on standard input");
    EXPECT_EQ(input.output, "fed on standard input");
    Outcome failing = run("ls", {"/no/such/place"});
    EXPECT_FALSE(failing.status.succeeded());
    EXPECT_FALSE(failing.errors.empty());
    EXPECT_THROW(run("/no/such/program", {}), std::exception);
}

TEST_F(ToolsTest, FATImageCheckedWithIndependentTools) {
    fs::path source = folder / "answers";
    fs::create_directories(source / "nested");
    std::ofstream(source / "autounattend.xml") << "<unattend/>";
    std::ofstream(source / "nested" / "A Long File Name.txt") << "long names survive";
    std::ofstream(source / ".hidden") << "h";
    fs::path image = folder / "answers.cdr";
    makeFATImage(image, source, "unattend", 16);
    EXPECT_EQ(fs::file_size(image), 16u << 20);

    Outcome table = run("sfdisk", {"-J", image.string()});
    ASSERT_TRUE(table.status.succeeded()) << table.errors;
    auto layout = nlohmann::json::parse(table.output)["partitiontable"];
    EXPECT_EQ(layout["label"], "dos");
    ASSERT_EQ(layout["partitions"].size(), 1u);
    EXPECT_EQ(layout["partitions"][0]["start"], 2048);
    EXPECT_EQ(layout["partitions"][0]["type"], "c");

    const std::string target = image.string() + "@@1048576";
    Outcome label = run("mlabel", {"-s", "-i", target, "::"});
    EXPECT_NE(label.output.find("UNATTEND"), std::string::npos) << label.output;
    Outcome listing = run("mdir", {"-a", "-b", "-/", "-i", target, "::"});
    ASSERT_TRUE(listing.status.succeeded()) << listing.errors;
    EXPECT_NE(listing.output.find("::/autounattend.xml"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("::/nested/A Long File Name.txt"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("::/.hidden"), std::string::npos) << listing.output;
    Outcome file = run("mtype", {"-i", target, "::/nested/A Long File Name.txt"});
    EXPECT_EQ(file.output, "long names survive");
}

TEST_F(ToolsTest, FailedImageLeavesNothing) {
    fs::path image = folder / "x.cdr";
    std::string big(3 << 20, 'x');
    fs::create_directories(folder / "src");
    std::ofstream(folder / "src" / "big.bin") << big;
    EXPECT_THROW(makeFATImage(image, folder / "src", "X", 2), Failure);  // 3 MiB do not fit in 1 MiB
    EXPECT_FALSE(fs::exists(image));
}

}  // namespace
}  // namespace tools

namespace tools {
namespace {

TEST(RunTool, GivesStandardOutputWhateverTheExitAndNoneWhenItCannotStart) {
    auto output = runTool("/bin/sh", {"-c", "printf 'caf\\303\\251 \\377 ok'; echo noise >&2; exit 3"});
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "caf\xC3\xA9 \xEF\xBF\xBD ok");
    EXPECT_EQ(runTool("/nonexistent/tool", {}), std::nullopt);
}

TEST(RunTool, InvalidUTF8IsReplacedBytewise) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                                // a whole three-byte character
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
    };
    for (const auto& c : cases) EXPECT_EQ(replacingInvalidUTF8(c.in), c.out);
}

}  // namespace
}  // namespace tools
