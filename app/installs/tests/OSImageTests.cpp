#include "app/installs/OSImage.h"

#include "app/installs/InstallError.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"
#include "shared/model/DecodingError.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

const std::string minimal = R"({"guest": "linux", "version": "44", "build": "44-1.7", "fileName": "f.iso",
  "isDVD": false, "origin": "Fedora", "createdAt": "2026-03-01T10:00:00.250Z", "unknownKey": [1, 2]})";

TEST(OSImageRecord, DecodesAndEncodesImageJSON) {
    OSImage image = OSImage::decode(minimal);
    EXPECT_EQ(image.guest, GuestOS::linux);
    EXPECT_FALSE(image.distribution);
    EXPECT_FALSE(image.language);
    EXPECT_FALSE(image.minimumCPUCount);
    EXPECT_FALSE(image.minimumMemorySize);
    EXPECT_FALSE(image.isInstalledByUser);
    EXPECT_FALSE(image.edition);
    EXPECT_EQ(image.folder, "/");
    EXPECT_TRUE(image.isKept);
    std::string written = image.encode();
    EXPECT_EQ(written.find("distribution"), std::string::npos);
    EXPECT_NE(written.find(R"("createdAt": "2026-03-01T10:00:00.250Z")"), std::string::npos) << written;
    EXPECT_EQ(OSImage::decode(written), image);
    // Keys stand sorted in the file.
    EXPECT_LT(written.find("\"build\""), written.find("\"createdAt\""));
    EXPECT_LT(written.find("\"origin\""), written.find("\"version\""));
}

TEST(OSImageRecord, RefusesFaultyFiles) {
    auto with = [](const std::string& key, const std::string& value) {
        std::string text = minimal;
        text.insert(1, "\"" + key + "\": " + value + ", ");
        return text;
    };
    const struct {
        const char* name;
        std::string json;
        bool decodes;
    } cases[] = {
        {"a date without fraction", R"({"guest": "linux", "version": "1", "build": "1", "fileName": "f", "isDVD": false,
          "origin": "x", "createdAt": "2026-03-01T10:00:00Z"})", true},
        {"a date with a space", R"({"guest": "linux", "version": "1", "build": "1", "fileName": "f", "isDVD": false,
          "origin": "x", "createdAt": "2026-03-01 10:00:00"})", false},
        {"Linux with a capital", R"({"guest": "Linux", "version": "1", "build": "1", "fileName": "f", "isDVD": false,
          "origin": "x", "createdAt": "2026-03-01T10:00:00Z"})", false},
        {"no origin", R"({"guest": "linux", "version": "1", "build": "1", "fileName": "f", "isDVD": false,
          "createdAt": "2026-03-01T10:00:00Z"})", false},
        {"debian", with("distribution", "\"debian\""), false},
        {"null distribution", with("distribution", "null"), true},
        {"fractional CPU count", with("minimumCPUCount", "2.5"), false},
        {"negative memory", with("minimumMemorySize", "-1"), false},
        {"memory as text", with("minimumMemorySize", "\"4\""), false},
        {"unknown edition", with("edition", "\"server\""), false},
        {"isDVD as text", R"({"guest": "linux", "version": "1", "build": "1", "fileName": "f", "isDVD": "no",
          "origin": "x", "createdAt": "2026-03-01T10:00:00Z"})", false},
        {"not an object", "[1]", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool decoded = true;
        try {
            OSImage::decode(c.json);
        } catch (const DecodingError& error) {
            decoded = false;
            if (std::string(c.name) == "a date with a space") {
                EXPECT_STREQ(error.what(), "Invalid date: 2026-03-01 10:00:00");
            }
        }
        EXPECT_EQ(decoded, c.decodes);
    }
}

TEST(OSImageRecord, WrittenFilesAreTheSameJSONForJq) {
    testing::TemporaryFolder folder;
    OSImage image = OSImage::decode(minimal);
    image.distribution = LinuxDistribution::fedora;
    image.minimumCPUCount = 4;
    image.minimumMemorySize = 8'589'934'592ull;
    image.language = "de-DE";
    testing::writeWhole(folder / "image.json", image.encode());
    std::string sorted = testing::shellOutput("jq -S . '" + (folder / "image.json").string() + "'");
    EXPECT_EQ(sorted, R"({
  "build": "44-1.7",
  "createdAt": "2026-03-01T10:00:00.250Z",
  "distribution": "fedora",
  "fileName": "f.iso",
  "guest": "linux",
  "isDVD": false,
  "language": "de-DE",
  "minimumCPUCount": 4,
  "minimumMemorySize": 8589934592,
  "origin": "Fedora",
  "version": "44"
}
)");
}

TEST(OSImageSource, KeysReadBackAsTheyWereWritten) {
    const struct {
        std::string key;
        OSImageSource source;
    } cases[] = {
        {"download:fedora43", OSImageSource::download(Download::fedora43)},
        {"download:Fedora43", OSImageSource::image("download:Fedora43")},
        {"download:", OSImageSource::image("download:")},
        {"file:/home/me/x.iso", OSImageSource::file("/home/me/x.iso")},
        {"Ubuntu 24.04", OSImageSource::image("Ubuntu 24.04")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(OSImageSource::fromKey(c.key), c.source);
        EXPECT_EQ(c.source.key(), c.key);
    }
    EXPECT_EQ(downloadFromKey("briselOS"), Download::briselOS);
    EXPECT_FALSE(downloadFromKey("BriselOS"));
    EXPECT_FALSE(downloadFromKey(""));
}

OSImage named(GuestOS guest, std::string version, std::string build, int minutes,
              std::optional<LinuxDistribution> distribution = std::nullopt) {
    OSImage image;
    image.guest = guest;
    image.version = std::move(version);
    image.build = std::move(build);
    image.distribution = distribution;
    image.createdAt = Date(std::chrono::minutes(minutes));
    return image;
}

TEST(OSImageRecord, NamesAndOrders) {
    EXPECT_EQ(windowsReleaseName("26100.4349"), "24H2");
    EXPECT_EQ(windowsReleaseName("2610"), "2610");
    EXPECT_EQ(windowsReleaseName("22631.2861"), "22631");
    OSImage windows = named(GuestOS::windows, "11", "26100.4349", 1);
    EXPECT_EQ(windows.displayName(), "Windows 11 (24H2)");
    OSImage mac26 = named(GuestOS::macOS, "26.6.2", "25G83", 1), mac15 = named(GuestOS::macOS, "15.6.1", "24G90", 2);
    OSImage ubuntu26 = named(GuestOS::linux, "26.04.1", "26.04.1", 1, LinuxDistribution::ubuntu);
    OSImage ubuntu24 = named(GuestOS::linux, "24.04", "24.04", 1, LinuxDistribution::ubuntu);
    OSImage mine = named(GuestOS::linux, "My distro", "x", 1);
    mine.isInstalledByUser = true;
    EXPECT_EQ(mine.displayName(), "My distro");
    std::vector<OSImage> list = {mine, ubuntu24, mac15, ubuntu26, windows, mac26};
    std::sort(list.begin(), list.end(), OSImage::precedes);
    std::vector<std::string> order;
    for (const auto& image : list) order.push_back(image.displayName());
    EXPECT_EQ(order, (std::vector<std::string>{"Windows 11 (24H2)", "macOS 26.6.2 (25G83)", "macOS 15.6.1 (24G90)",
                                               "Ubuntu 26.04.1", "Ubuntu 24.04", "My distro"}));
    std::vector<OSImage> dated = {named(GuestOS::macOS, "a", "1", 5), named(GuestOS::macOS, "b", "2", 9),
                                  named(GuestOS::macOS, "c", "3", 5)};
    sortNewestFirst(dated);
    EXPECT_EQ(dated[0].version + dated[1].version + dated[2].version, "bac");
}

TEST(MacOSRelease, TheSHA1CheckNamesTheRelease) {
    testing::TemporaryFolder folder;
    testing::writeWhole(folder / "r.ipsw", "");
    MacOSRelease release = MacOSRelease::all()[2];
    try {
        release.checkDownload(folder / "r.ipsw");
        ADD_FAILURE() << "an empty file passed";
    } catch (const InstallError& error) {
        EXPECT_STREQ(error.what(),
                     "The download of macOS 14.6.1 is damaged: it doesn't match the checksum its publisher lists. Try again.");
    }
    release.sha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";  // no bytes, in capitals
    EXPECT_NO_THROW(release.checkDownload(folder / "r.ipsw"));
}

}  // namespace
}  // namespace brisel
