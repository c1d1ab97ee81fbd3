#include "app/shell/DockApp.h"

#include "shared/model/MachineConfig.h"
#include "foundation/PropertyList.h"
#include "platform/tools/CodeSignature.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::pair<int, std::string> run(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class DockAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::path(::testing::TempDir()) / "dock-apps" / info->name();
        fs::remove_all(root);
        places.libraryRoot = root / "Library";
        places.applications = root / "applications";
        places.icons = root / "icons";
        places.mainApp = root / "Brisel.app";
        bundle = root / "VMs" / "Work.brisel";
        fs::create_directories(bundle);
        config.id = UUID::parse("01234567-89AB-CDEF-0123-456789ABCDEF").value();
        config.name = "Work \"Mac\" \\ 1";
        config.guest = GuestOS::macOS;
        helper = {0x7f, 'E', 'L', 'F', 1, 2, 3};
    }
    fs::path root, bundle;
    DockApp::Places places;
    MachineConfig config;
    std::vector<uint8_t> helper;
};

TEST_F(DockAppTest, WritesAValidSignedRegisteredApp) {
    EXPECT_EQ(DockApp::bundleIdentifier(config.id), "com.dravik.Brisel.vm.0123456789abcdef0123456789abcdef");
    EXPECT_EQ(DockApp::bundleURL(config.id, places),
              places.libraryRoot / "Dock Apps" / "01234567-89AB-CDEF-0123-456789ABCDEF" / "VM.app");
    fs::path app = bundle / "VM.app";
    ASSERT_EQ(DockApp::write(app, false, helper, config, bundle, "/base", places), app);
    EXPECT_TRUE(tools::bundleSignatureIsValid(app));
    EXPECT_EQ(fs::status(app / "Contents/MacOS/VM").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(read(app / "Contents/PkgInfo"), "APPL????");
    EXPECT_EQ(read(app / "Contents/Resources/en.lproj/InfoPlist.strings"),
              "\"CFBundleName\" = \"Work \\\"Mac\\\" \\\\ 1\";\n\"CFBundleDisplayName\" = \"Work \\\"Mac\\\" \\\\ 1\";\n");

    auto [plistStatus, plistText] = run("plistutil -i '" + (app / "Contents/Info.plist").string() + "' -f xml");
    EXPECT_EQ(plistStatus, 0) << plistText;
    EXPECT_NE(plistText.find("<string>01234567-89AB-CDEF-0123-456789ABCDEF</string>"), std::string::npos);
    PropertyList plist = PropertyList::decode(read(app / "Contents/Info.plist"));
    EXPECT_EQ(plist.find("CFBundleName")->string(), config.name);
    EXPECT_EQ(plist.find("BriselIcon")->string(), "macOS apple.logo 1");
    EXPECT_EQ(plist.find("BriselFolder"), nullptr);

    auto [icnsStatus, icnsText] = run("icns2png -l '" + (app / "Contents/Resources/VM.icns").string() + "'");
    EXPECT_EQ(icnsStatus, 0) << icnsText;
    for (const char* type : {"ic07", "ic08", "ic09", "ic10", "ic11", "ic12", "ic13", "ic14"})
        EXPECT_NE(icnsText.find(type), std::string::npos) << type << "\n" << icnsText;

    fs::path entry = places.applications / "com.dravik.Brisel.vm.0123456789abcdef0123456789abcdef.desktop";
    auto [validStatus, validText] = run("desktop-file-validate '" + entry.string() + "'");
    EXPECT_EQ(validStatus, 0) << validText;
    EXPECT_EQ(validText, "");
    EXPECT_NE(read(entry).find("StartupWMClass=com.dravik.Brisel.vm.0123456789abcdef0123456789abcdef\n"),
              std::string::npos);

    // A second write with the same inputs writes and signs nothing.
    struct stat before {};
    ::stat((app / "Contents/_CodeSignature/CodeResources").c_str(), &before);
    struct stat plistBefore {};
    ::stat((app / "Contents/Info.plist").c_str(), &plistBefore);
    ASSERT_EQ(DockApp::write(app, false, helper, config, bundle, "/base", places), app);
    struct stat after {};
    ::stat((app / "Contents/_CodeSignature/CodeResources").c_str(), &after);
    struct stat plistAfter {};
    ::stat((app / "Contents/Info.plist").c_str(), &plistAfter);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(plistBefore.st_ino, plistAfter.st_ino);
}

TEST_F(DockAppTest, ChangesRewriteOnlyWhatChanged) {
    fs::path app = bundle / "VM.app";
    ASSERT_TRUE(DockApp::write(app, false, helper, config, bundle, "/base", places));
    std::string icon = read(app / "Contents/Resources/VM.icns");
    std::string manifest = read(app / "Contents/_CodeSignature/CodeResources");
    config.name = "Renamed";
    ASSERT_TRUE(DockApp::write(app, false, helper, config, bundle, "/base", places));
    EXPECT_EQ(read(app / "Contents/Resources/VM.icns"), icon);
    EXPECT_NE(read(app / "Contents/_CodeSignature/CodeResources"), manifest);
    config.guest = GuestOS::linux;
    ASSERT_TRUE(DockApp::write(app, false, helper, config, bundle, "/base", places));
    EXPECT_NE(read(app / "Contents/Resources/VM.icns"), icon);
    EXPECT_EQ(PropertyList::decode(read(app / "Contents/Info.plist")).find("BriselIcon")->string(),
              "linux apple.meditate 1");
}

TEST_F(DockAppTest, AnArrivedAppsProgramIsReplacedEvenUnderAMatchingFingerprint) {
    fs::path app = bundle / "VM.app";
    ASSERT_TRUE(DockApp::write(app, false, helper, config, bundle, "/base", places));
    // A bundle from elsewhere: our Info.plist and fingerprint, another program, signed to match.
    std::ofstream(app / "Contents/MacOS/VM", std::ios::trunc) << "#!/bin/sh\necho something else\n";
    tools::signBundle(app);
    ASSERT_TRUE(DockApp::write(app, false, helper, config, bundle, "/base", places));
    std::string bytes = read(app / "Contents/MacOS/VM");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), helper);
    EXPECT_TRUE(tools::bundleSignatureIsValid(app));
}

TEST_F(DockAppTest, PlacementMovesBetweenBundleAndLibrary) {
    // First in the library (as when the bundle sat on a volume that can't run programs).
    fs::path library = DockApp::bundleURL(config.id, places);
    ASSERT_TRUE(DockApp::write(library, true, helper, config, bundle, "/base", places));
    EXPECT_EQ(PropertyList::decode(read(library / "Contents/Info.plist")).find("BriselFolder")->string(),
              bundle.string());
    EXPECT_EQ(DockApp::existingURL(config, bundle, places), library);
    DockApp::place(config, bundle, "/base", helper, places);
    EXPECT_TRUE(fs::exists(bundle / "VM.app/Contents/MacOS/VM"));
    EXPECT_FALSE(fs::exists(library.parent_path()));
    EXPECT_EQ(DockApp::existingURL(config, bundle, places), bundle / "VM.app");

    // refresh without the main app's helper does nothing; without any app it makes none.
    fs::path other = root / "VMs" / "Other.brisel";
    fs::create_directories(other);
    MachineConfig none = config;
    none.id = UUID::random();
    DockApp::refresh(none, other, places);
    EXPECT_FALSE(fs::exists(other / "VM.app"));
    EXPECT_FALSE(fs::exists(DockApp::bundleURL(none.id, places)));
}

TEST_F(DockAppTest, NoexecVolumesDontAdmitApps) {
    fs::path mountPoint = root / "noexec";
    fs::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOEXEC, "size=4m") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    EXPECT_FALSE(DockApp::volumeAdmitsApp(mountPoint));
    EXPECT_TRUE(DockApp::volumeAdmitsApp(root));
    fs::path vm = mountPoint / "VM.brisel";
    fs::create_directories(vm);
    DockApp::place(config, vm, "/base", helper, places);
    EXPECT_FALSE(fs::exists(vm / "VM.app"));
    EXPECT_TRUE(fs::exists(DockApp::bundleURL(config.id, places) / "Contents/MacOS/VM"));
    ::umount(mountPoint.c_str());
}

}  // namespace
}  // namespace brisel
