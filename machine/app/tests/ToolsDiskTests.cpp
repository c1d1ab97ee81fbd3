#include "machine/app/ToolsDisk.h"

#include "foundation/tests/TestSupport.h"
#include "platform/tools/Tools.h"
#include "shared/model/DecodingError.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class ToolsDiskTest : public ::testing::Test {
protected:
    ToolsDiskTest() {
        fs::create_directories(payloadFolder / "Brisel Tools.app" / "Contents");
        std::ofstream(payloadFolder / "Brisel Tools.app" / "Contents" / "Info.plist") << "<plist/>";
        std::ofstream(payloadFolder / "README.txt") << "tools";
        fs::create_directories(temporary);
    }
    std::vector<fs::path> leftovers() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temporary)) found.push_back(entry.path());
        return found;
    }
    testing::TemporaryFolder machine;
    testing::TemporaryFolder work;
    fs::path payloadFolder = work.path() / "payload";
    fs::path temporary = work.path() / "tmp";
    ToolsPayload payload = [this](const fs::path&) { return std::optional(payloadFolder); };
};

TEST_F(ToolsDiskTest, TheImageReadsAsBriselTools) {
    std::ofstream(machine.path() / "tools.img") << "old";
    fs::path image = makeToolsDisk(machine.path(), payload, temporary);
    EXPECT_EQ(image, machine.path() / "tools.img");
    auto described = tools::runTool("/usr/bin/file", {"-b", image.string()});
    ASSERT_TRUE(described);
    EXPECT_NE(described->find("ISO 9660"), std::string::npos) << *described;
    EXPECT_NE(described->find("Brisel Tools"), std::string::npos) << *described;
    auto listing = tools::run("/usr/bin/xorriso", {"-indev", image.string(), "-pvd_info", "-find", "/", "-type", "f"});
    EXPECT_NE(listing.output.find("Brisel Tools"), std::string::npos);
    EXPECT_NE(listing.output.find("/Brisel Tools.app/Contents/Info.plist"), std::string::npos) << listing.output;
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(payloadFolder));  // the tools folder stays
}

TEST_F(ToolsDiskTest, AFailingToolKeepsTheOldImageAndLeavesNothing) {
    std::ofstream(machine.path() / "tools.img") << "old";
    // A tool that writes part of its output, then fails.
    const fs::path failing = work.path() / "failing-tool";
    std::ofstream(failing) << "#!/bin/sh\nfor last; do :; done\nwhile [ $# -gt 1 ]; do [ \"$1\" = -o ] && echo partial > \"$2\"; shift; done\nexit 3\n";
    fs::permissions(failing, fs::perms::owner_all);
    try {
        makeToolsDisk(machine.path(), payload, temporary, failing.string());
        ADD_FAILURE() << "made a disk";
    } catch (const BriselError& error) {
        EXPECT_EQ(std::string(error.what()), "The Brisel Tools disk couldn't be made (hdiutil 3).");
    }
    std::string old;
    std::getline(std::ifstream(machine.path() / "tools.img"), old);
    EXPECT_EQ(old, "old");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ToolsDiskTest, NoPayloadSaysSo) {
    try {
        makeToolsDisk(machine.path(), [](const fs::path&) { return std::optional<fs::path>(); }, temporary);
        ADD_FAILURE() << "made a disk";
    } catch (const BriselError& error) {
        EXPECT_EQ(std::string(error.what()), "The Brisel Tools folder couldn't be made.");
    }
    EXPECT_FALSE(fs::exists(machine.path() / "tools.img"));
}

}  // namespace
}  // namespace brisel
