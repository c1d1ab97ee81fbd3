#include "app/installs/AnswersDisk.h"

#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::shellOutput;
using D = LinuxDistribution;

// The names in the FAT volume's root, sorted.
std::vector<std::string> rootNames(const fs::path& image) {
    std::istringstream lines(shellOutput("mdir -b -i '" + image.string() + "@@1M' ::/"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind('/') + 1));
    std::sort(names.begin(), names.end());
    return names;
}

std::string fileOnDisk(const fs::path& image, const std::string& name) {
    return shellOutput("mtype -i '" + image.string() + "@@1M' '::/" + name + "'");
}

TEST(AnswersDisk, EachDistributionGetsItsFilesAndLabel) {
    struct Case {
        D distribution;
        std::vector<std::string> names;
        std::string label;
    } cases[] = {
        {D::ubuntu, {"meta-data", "user-data"}, "CIDATA"},
        {D::fedora, {"ks.cfg"}, "OEMDRV"},
        {D::centOS, {"ks.cfg"}, "OEMDRV"},
        {D::popOS, {"install.sh"}, "BRISELSETUP"},
        {D::kali, {"install.sh", "preseed.cfg"}, "BRISELSETUP"},
        {D::briselOS, {"install.sh", "preseed.cfg"}, "BRISELSETUP"},
        {D::omarchy,
         {"brisel-install.sh", "defer-provisioning", "meta-data", "user-data", "user_configuration.json",
          "user_encrypt_installation.txt"},
         "CIDATA"},
    };
    testing::TemporaryFolder folder;
    fs::create_directories(folder / "scratch");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(linuxDistributionText(c.distribution)));
        const fs::path image = folder / "answers.img";
        testing::writeWhole(image, "an older disk");
        LinuxMedia::makeAnswersDisk(image, c.distribution, "24.04.3 LTS", false, false, 1'000'000'000'000, folder / "scratch");
        EXPECT_EQ(fs::file_size(image), 16u << 20) << "a few kilobytes of answers make 16 MiB";
        EXPECT_FALSE(fs::exists(folder / "answers.cdr"));
        EXPECT_TRUE(fs::is_empty(folder / "scratch")) << "the temporary folder is gone";
        const std::string layout = shellOutput("sfdisk -d '" + image.string() + "'");
        EXPECT_NE(layout.find("start=        2048"), std::string::npos) << layout;
        EXPECT_EQ(shellOutput("blkid -p -O 1048576 -s LABEL -o value '" + image.string() + "'"), c.label + "\n");
        EXPECT_EQ(std::system(("dd if='" + image.string() + "' of='" + (folder / "part").string() +
                               "' bs=1M skip=1 status=none && fsck.fat -n '" + (folder / "part").string() + "' >/dev/null")
                                  .c_str()),
                  0);
        EXPECT_EQ(rootNames(image), c.names);
    }
}

TEST(AnswersDisk, ContentsAndTheUbuntuKernelChoice) {
    testing::TemporaryFolder folder;
    fs::create_directories(folder / "scratch");
    const fs::path image = folder / "answers.img";
    LinuxMedia::makeAnswersDisk(image, D::omarchy, "4.5.0", false, false, 1'000'000'000'000, folder / "scratch");
    EXPECT_EQ(fileOnDisk(image, "defer-provisioning"), "");
    EXPECT_EQ(fileOnDisk(image, "user_encrypt_installation.txt"), "false\n");
    EXPECT_EQ(fileOnDisk(image, "meta-data"), "instance-id: brisel-omarchy-install\n");

    // Desktops of releases before 26 take the live system's kernel; terminal machines never do.
    struct Case {
        std::string version;
        bool terminal;
        bool swaps;
    } cases[] = {{"24.04.3 LTS", false, true}, {"26.04.1 LTS", false, false}, {"24.04.3 LTS", true, false}, {"LTS", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + (c.terminal ? " terminal" : ""));
        LinuxMedia::makeAnswersDisk(image, D::ubuntu, c.version, false, c.terminal, 0, folder / "scratch");
        EXPECT_EQ(fileOnDisk(image, "meta-data"), "instance-id: brisel-base\n");
        EXPECT_EQ(fileOnDisk(image, "user-data").find("  kernel:\n    package: linux-base\n") != std::string::npos, c.swaps);
    }
}

TEST(AnswersDisk, AFailureLeavesNoTemporaryFolder) {
    testing::TemporaryFolder folder;
    fs::create_directories(folder / "scratch");
    EXPECT_ANY_THROW(
        LinuxMedia::makeAnswersDisk(folder / "missing" / "answers.img", D::kali, "2026.2", false, false, 0, folder / "scratch"));
    EXPECT_TRUE(fs::is_empty(folder / "scratch"));
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

}  // namespace
}  // namespace brisel
