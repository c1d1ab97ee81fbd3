#include "platform/bundle/Bundle.h"

#include "foundation/PropertyList.h"
#include "foundation/tests/TestSupport.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;

void makeBundle(const fs::path& folder, PropertyList::Dictionary info) {
    fs::create_directories(folder / "Contents" / "MacOS");
    fs::create_directories(folder / "Contents" / "Resources");
    PropertyList(std::move(info)).writeFile(folder / "Contents" / "Info.plist");
}

TEST(Bundle, ReadsTheAppAndAHelperInside) {
    testing::TemporaryFolder root;
    const fs::path app = root / "Brisel.app";
    const fs::path helper = app / "Contents" / "Helpers" / "BriselMachine.app";
    makeBundle(app, {{"CFBundleIdentifier", "com.dravik.Brisel"}, {"CFBundleName", "Brisel"}});
    makeBundle(helper, {{"CFBundleIdentifier", "com.dravik.Brisel.machine"}, {"CFBundleName", 5}});

    auto machine = Bundle::containing(helper / "Contents" / "MacOS" / "BriselMachine");
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->identifier(), "com.dravik.Brisel.machine");
    EXPECT_EQ(machine->name(), std::nullopt);  // not text
    auto enclosing = machine->enclosingApp();
    ASSERT_TRUE(enclosing);
    EXPECT_EQ(enclosing->identifier(), "com.dravik.Brisel");
    EXPECT_EQ(enclosing->folder(), app);
    EXPECT_FALSE(Bundle::at(app)->enclosingApp());

    // Resources: the helper's own first, then the app's.
    testing::writeWhole(app / "Contents" / "Resources" / "icon.png", "app");
    EXPECT_EQ(appResource("icon.png", machine), app / "Contents" / "Resources" / "icon.png");
    testing::writeWhole(helper / "Contents" / "Resources" / "icon.png", "helper");
    EXPECT_EQ(appResource("icon.png", machine), helper / "Contents" / "Resources" / "icon.png");
    EXPECT_EQ(appResource("missing", machine), std::nullopt);
    EXPECT_EQ(appResource("icon.png", std::nullopt), std::nullopt);
}

TEST(Bundle, WhatIsNoBundle) {
    testing::TemporaryFolder root;
    EXPECT_FALSE(Bundle::at(root / "Nothing.app"));
    fs::create_directories(root / "Plain" / "Contents");
    EXPECT_FALSE(Bundle::at(root / "Plain"));  // no ".app"
    fs::create_directories(root / "Broken.app" / "Contents");
    testing::writeWhole(root / "Broken.app" / "Contents" / "Info.plist", "not a property list");
    EXPECT_FALSE(Bundle::at(root / "Broken.app"));
    EXPECT_FALSE(Bundle::containing("/usr/bin/true"));
    // The test program runs outside any bundle.
    EXPECT_FALSE(Bundle::main());
    EXPECT_EQ(bundleName(), "BriselMachine");
}

}  // namespace
}  // namespace brisel
