#include "shared/model/BaseImage.h"

#include "foundation/AtomicFile.h"
#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace brisel {
namespace {

namespace fs = std::filesystem;

BaseManifest manifest(std::optional<GuestOS> guest, std::string version, std::string build = "") {
    BaseManifest m;
    m.guest = guest;
    m.version = std::move(version);
    m.build = std::move(build);
    return m;
}

TEST(BaseManifest, RequiredKeysOnlyReadsAsMacOS) {
    auto m = BaseManifest::decode(R"({"build":"25B78","version":"26.1","createdAt":"2026-01-02T03:04:05Z","isSimulated":false})");
    EXPECT_FALSE(m.guest);
    BaseImage image{"/x.brisel", m};
    EXPECT_EQ(image.displayName(), "macOS 26.1 (25B78)");
    EXPECT_EQ(image.diskURL(), fs::path("/x.brisel/disk.asif"));
}

TEST(BaseManifest, RefusesWhatIsNotAValidFile) {
    const char* base = R"("build":"1","version":"2","createdAt":"2026-01-02T03:04:05Z","isSimulated":false)";
    const struct { const char* name; std::string text; } cases[] = {
        {"capital W", std::string("{") + base + R"(,"guest":"Windows"})"},
        {"unknown distribution", std::string("{") + base + R"(,"distribution":"arch"})"},
        {"bad layer id", std::string("{") + base + R"(,"diskLayerID":"nope"})"},
        {"bad date", R"({"build":"1","version":"2","createdAt":"yesterday","isSimulated":false})"},
        {"no build", R"({"version":"2","createdAt":"2026-01-02T03:04:05Z","isSimulated":false})"},
        {"no isSimulated", R"({"build":"1","version":"2","createdAt":"2026-01-02T03:04:05Z"})"},
        {"fractional size", std::string("{") + base + R"(,"diskSize":1.5})"},
        {"not JSON", "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ANY_THROW(BaseManifest::decode(c.text));
    }
}

TEST(BaseManifest, WritesOnlyPresentValuesAndReadsThemBack) {
    fs::path folder = fs::path(::testing::TempDir()) / "base-manifest-write";
    fs::remove_all(folder);
    fs::create_directories(folder);
    BaseManifest m = manifest(GuestOS::linux, "24.04");
    m.distribution = LinuxDistribution::ubuntu;
    m.diskLayerID = UUID::random();
    m.minimumMemorySize = uint64_t(1) << 40;
    m.write(folder);
    auto json = nlohmann::json::parse(readFileContents(folder / "base.json"));
    EXPECT_FALSE(json.contains("windowsGeneralized"));
    EXPECT_EQ(json["distribution"], "ubuntu");
    EXPECT_EQ(json["isSimulated"], false);
    EXPECT_EQ(BaseManifest::read(folder), m);
    auto image = BaseImage::load(folder);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->displayName(), "Ubuntu 24.04");
    writeFileAtomically(folder / "base.json", "{}");
    EXPECT_FALSE(BaseImage::load(folder));
}

TEST(LeadingNumber, ReadsTheFirstRunOfNumericCharacters) {
    const struct { const char* text; std::optional<int64_t> number; } cases[] = {
        {"26.1", 26}, {"macOS 15.4", 15}, {"Windows 11", 11}, {"", std::nullopt}, {"none", std::nullopt},
        {"\u0663\u0664", 34},                      // Arabic-Indic digits are decimal
        {"\u00BD", std::nullopt},                  // a vulgar fraction is numeric but not decimal
        {"99999999999999999999", std::nullopt},    // does not fit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(leadingNumber(c.text), c.number);
    }
}

TEST(BaseImage, CreatesAccount) {
    HostSystem mac26{26}, mac27{27};
    BaseManifest windows = manifest(GuestOS::windows, "11");
    BaseManifest generalized = windows;
    generalized.windowsGeneralized = true;
    BaseManifest linuxByUser = manifest(GuestOS::linux, "24.04");
    linuxByUser.isInstalledByUser = true;
    BaseManifest imported = manifest(GuestOS::linux, "");
    imported.importedFrom = "Parallels";
    const struct { const char* name; BaseManifest m; HostSystem host; bool creates; } cases[] = {
        {"windows, not generalized", windows, mac27, false},
        {"windows, generalized, old host", generalized, mac26, true},
        {"linux installed by user", linuxByUser, mac26, false},
        {"linux without the key", manifest(GuestOS::linux, "24.04"), mac26, true},
        {"macOS 26.3 on 27", manifest(GuestOS::macOS, "26.3"), mac27, false},
        {"macOS 27.0 on 27", manifest(GuestOS::macOS, "27.0"), mac27, true},
        {"macOS 27.0 on 26", manifest(std::nullopt, "27.0"), mac26, false},
        {"imported", imported, mac27, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((BaseImage{"/b", c.m}).createsAccount(c.host), c.creates);
    }
}

TEST(BaseImage, HostProblem) {
    fs::path folder = fs::path(::testing::TempDir()) / "base-host-problem";
    fs::remove_all(folder);
    fs::create_directories(folder);
    BaseImage image{folder, manifest(GuestOS::macOS, "26.1")};
    auto problem = image.hostProblem("Work", GuestVersion{"macOS 27.0", "27A1"}, HostSystem{26});
    ASSERT_TRUE(problem);
    EXPECT_STREQ(problem->what(), "\u201CWork\u201D runs macOS 27. It needs macOS 27 or later on this Mac.");
    EXPECT_FALSE(image.hostProblem("Work", std::nullopt, HostSystem{26}));  // no hardware-model.bin: fine
    writeFileAtomically(folder / "hardware-model.bin", "");
    problem = image.hostProblem("Work", std::nullopt, HostSystem{26});
    ASSERT_TRUE(problem);
    EXPECT_STREQ(problem->what(), "Brisel can't go on: the VM's hardware model can't be read.");
    EXPECT_FALSE((BaseImage{folder, manifest(GuestOS::linux, "99")}).hostProblem("L", std::nullopt, HostSystem{26}));
}

TEST(BaseImage, DisplayNames) {
    BaseManifest pop = manifest(GuestOS::linux, "");
    pop.distribution = LinuxDistribution::popOS;
    pop.importedFrom = "Parallels";
    BaseManifest byUser = manifest(GuestOS::linux, "Debian 12");
    byUser.isInstalledByUser = true;
    const struct { BaseManifest m; const char* name; } cases[] = {
        {pop, "Pop!_OS"},
        {byUser, "Debian 12"},
        {manifest(GuestOS::windows, "11", "26100"), "Windows 11 (26100)"},
        {manifest(GuestOS::linux, "6", "b"), "Linux 6"},
    };
    for (const auto& c : cases) EXPECT_EQ((BaseImage{"/b", c.m}).displayName(), c.name);
}

TEST(BaseManifest, SavedFuzzInputs) {
    testing::replayFuzzInputs(fs::path(BRISEL_MODEL_FUZZ_INPUTS) / "base-manifest",
                              {{"base-manifest", fuzzBaseManifest}});
}

}  // namespace
}  // namespace brisel
