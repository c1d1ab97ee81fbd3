#include "platform/virtualization/RestoreImage.h"

#include "foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace virtualization {
namespace {

namespace fs = std::filesystem;
using brisel::PropertyList;

PropertyList description(std::string version, std::string build) {
    PropertyList::Dictionary entry;
    entry["BuildVersion"] = PropertyList(std::move(build));
    entry["ProductVersion"] = PropertyList(std::move(version));
    entry["MinimumCPUCount"] = PropertyList(4);
    entry["MinimumMemorySize"] = PropertyList(int64_t(8) << 30);
    entry["HardwareModel"] = PropertyList(PropertyList::Data{{1, 2, 3}});
    return PropertyList(entry);
}

// A zip holding the given entries, made with python3's zipfile.
void makeZip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::path folder = zip.parent_path() / "entries";
    fs::create_directories(folder);
    std::string names;
    for (const auto& [name, bytes] : entries) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        names += " '" + name + "'";
    }
    std::string command = "cd '" + folder.string() + "' && python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                          "[z.write(n) for n in sys.argv[2:]]; z.close()\" '" + zip.string() + "'" + names;
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(folder);
}

class RestoreImageTest : public ::testing::Test {
protected:
    fs::path folder;
    RestoreImageTest() {
        std::string pattern = (fs::temp_directory_path() / "brisel-restore-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    ~RestoreImageTest() override {
        fs::remove_all(folder);
        RestoreImageSettings::set({});
    }
    std::string plist(const PropertyList& value) {
        auto bytes = value.encode(PropertyList::Format::xml);
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(RestoreImageTest, ReadsTheDescriptionInsideTheArchive) {
    makeZip(folder / "a.ipsw", {{"BuildManifest.plist", "x"}, {"RestoreImage.plist", plist(description("26.6.2", "25G83"))}});
    RestoreImage image = RestoreImage::load(folder / "a.ipsw");
    EXPECT_EQ(image.buildVersion, "25G83");
    EXPECT_EQ(image.operatingSystemVersion, (OperatingSystemVersion{26, 6, 2}));
    EXPECT_TRUE(image.isSupported);
    ASSERT_TRUE(image.mostFeaturefulSupportedConfiguration);
    EXPECT_EQ(image.mostFeaturefulSupportedConfiguration->minimumSupportedCPUCount, 4);
    EXPECT_EQ(image.mostFeaturefulSupportedConfiguration->minimumSupportedMemorySize, 8ull << 30);
    EXPECT_TRUE(image.mostFeaturefulSupportedConfiguration->hardwareModel.isSupported);

    RestoreImageSettings older;
    older.hostMajorVersion = 15;
    RestoreImageSettings::set(older);
    EXPECT_FALSE(RestoreImage::load(folder / "a.ipsw").isSupported) << "a newer macOS than the host's";
}

TEST_F(RestoreImageTest, RefusesFilesThatAreNoRestoreImages) {
    PropertyList noBuild = description("26.6", "x");
    noBuild.dictionary().erase("BuildVersion");
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
    } cases[] = {
        {"no description", {{"other.plist", "x"}}},
        {"not a property list", {{"RestoreImage.plist", "<html>"}}},
        {"no build", {{"RestoreImage.plist", plist(noBuild)}}},
        {"a version that is no version", {{"RestoreImage.plist", plist(description("26.x", "25G83"))}}},
        {"a negative part", {{"RestoreImage.plist", plist(description("26.-1", "25G83"))}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "bad.ipsw");
        makeZip(folder / "bad.ipsw", c.entries);
        EXPECT_THROW(RestoreImage::load(folder / "bad.ipsw"), RestoreImageError);
    }
    std::ofstream(folder / "plain.ipsw") << "not a zip";
    EXPECT_THROW(RestoreImage::load(folder / "plain.ipsw"), RestoreImageError);
    EXPECT_THROW(RestoreImage::load(folder / "missing.ipsw"), RestoreImageError);
}

}  // namespace
}  // namespace virtualization
