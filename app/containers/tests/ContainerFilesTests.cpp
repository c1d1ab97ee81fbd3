#include "app/containers/ContainerFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class ContainerFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brisel-vm-files-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        paths.root = pattern;
        ::unsetenv("BRISEL_CONTAINERS_VM");
    }
    void TearDown() override {
        ::unsetenv("BRISEL_CONTAINERS_VM");
        fs::remove_all(paths.root);
    }
    void make(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    void complete(const fs::path& folder) {
        make(folder / "Image");
        make(folder / "root.ext4");
    }
    ContainerPaths paths;
};

TEST_F(ContainerFilesTest, InstalledMeansTheCurrentVersionOrTheOverride) {
    EXPECT_FALSE(ContainerFiles::isInstalled(paths));
    complete(paths.linuxFolder(2));
    EXPECT_FALSE(ContainerFiles::isInstalled(paths));  // the engine could boot it, but 3 is what is installed
    EXPECT_EQ(paths.linuxFiles(), paths.linuxFolder(2));
    complete(paths.root / "elsewhere");
    ::setenv("BRISEL_CONTAINERS_VM", (paths.root / "elsewhere").c_str(), 1);
    EXPECT_TRUE(ContainerFiles::isInstalled(paths));
    ::setenv("BRISEL_CONTAINERS_VM", "", 1);
    EXPECT_FALSE(ContainerFiles::isInstalled(paths));
    complete(paths.linuxFolder(3));
    EXPECT_TRUE(ContainerFiles::isInstalled(paths));
}

TEST_F(ContainerFilesTest, OtherVersionsGoOnceTheOneInUseIsWhole) {
    const fs::path vm = paths.root / "VM";
    complete(vm / "2");
    for (const char* file : {"2.aar", "3.aar.download", "03"}) make(vm / file);
    fs::create_directories(vm / "3.partial");
    fs::create_directories(vm / "4");
    make(vm / ".DS_Store");
    make(vm / "3" / "Image");
    std::vector<std::string> lines;
    auto log = [&](const std::string& line) { lines.push_back(line); };
    ContainerFiles::removeOtherVersions(paths, 3, log);
    EXPECT_TRUE(lines.empty());  // version 3 lacks root.ext4: nothing goes
    EXPECT_TRUE(fs::exists(vm / "2"));

    make(vm / "3" / "root.ext4");
    ContainerFiles::removeOtherVersions(paths, 3, log);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(vm)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".DS_Store", "3", "4"}));
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Removing 3.partial of Linux for containers: version 3 is in use"), lines.end());
}

TEST(ContainerFilesFailure, Texts) {
    EXPECT_STREQ(ContainerFiles::Failure::download("The network connection was lost.").what(),
                 "The Linux kernel didn't download: The network connection was lost.");
    EXPECT_STREQ(ContainerFiles::Failure::unpack("x").what(), "The Linux kernel couldn't be unpacked: x");
    EXPECT_EQ(ContainerFiles::Failure::damaged(), ContainerFiles::Failure::damaged());
    EXPECT_FALSE(ContainerFiles::Failure::download("a") == ContainerFiles::Failure::unpack("a"));
}

}  // namespace
}  // namespace brisel
