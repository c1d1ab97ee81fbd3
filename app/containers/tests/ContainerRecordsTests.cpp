#include "app/containers/ContainerEngineFailure.h"
#include "app/containers/ContainerPaths.h"

#include "foundation/AtomicFile.h"
#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;

TEST(ContainerPaths, DefaultAndOtherFolders) {
    ContainerPaths standard{ContainerPaths::defaultRoot() / "." / ""};
    EXPECT_TRUE(standard.isDefault());
    EXPECT_EQ(standard.socket(), userHomeFolder() / ".brisel" / "docker.sock");

    ContainerPaths other{"/tmp/x/../engine-folder"};
    ContainerPaths same{"/tmp/./engine-folder/"};
    EXPECT_FALSE(other.isDefault());
    EXPECT_EQ(other.rootHash().size(), 8u);
    EXPECT_EQ(other.rootHash(), same.rootHash());
    EXPECT_EQ(other.socket().filename().string(), "docker-" + other.rootHash() + ".sock");
    EXPECT_EQ(other.logFile(), fs::path("/tmp/x/../engine-folder/Containers.log"));
}

TEST(ContainerPaths, LinuxFiles) {
    fs::path root = fs::temp_directory_path() / ("brisel-paths-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ContainerPaths paths{root};
    ::unsetenv("BRISEL_CONTAINERS_VM");
    EXPECT_EQ(paths.linuxFiles(), root / "VM" / "3");
    fs::create_directories(root / "VM" / "2");
    fs::create_directories(root / "VM" / "3");
    writeFileAtomically(root / "VM" / "3" / "Image", "k");
    writeFileAtomically(root / "VM" / "2" / "Image", "k");
    writeFileAtomically(root / "VM" / "2" / "root.ext4", "r");
    EXPECT_EQ(paths.linuxFiles(), root / "VM" / "2");
    writeFileAtomically(root / "VM" / "3" / "root.ext4", "r");
    EXPECT_EQ(paths.linuxFiles(), root / "VM" / "3");
    ::setenv("BRISEL_CONTAINERS_VM", "", 1);
    EXPECT_EQ(paths.linuxFiles(), root / "VM" / "3");
    ::setenv("BRISEL_CONTAINERS_VM", "/elsewhere", 1);
    EXPECT_EQ(paths.linuxFiles(), fs::path("/elsewhere"));
    ::unsetenv("BRISEL_CONTAINERS_VM");
    fs::remove_all(root);
}

TEST(ContainerSettings, ReadsOnlyWholeRecords) {
    fs::path root = fs::temp_directory_path() / ("brisel-settings-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ContainerPaths paths{root / "deeper"};
    ContainerSettings{2048, 3}.save(paths);
    EXPECT_EQ(ContainerSettings::read(paths.settingsFile()), (ContainerSettings{2048, 3}));
    const char* bad[] = {R"({"memoryMB": 2048})", R"({"memoryMB": 2048.5, "cpus": 2})", R"({"memoryMB": "1", "cpus": 2})", "["};
    for (const char* text : bad) {
        writeFileAtomically(paths.settingsFile(), text);
        EXPECT_EQ(ContainerSettings::read(paths.settingsFile()), std::nullopt) << text;
    }
    fs::remove_all(root);
}

TEST(ContainerSettings, EachLibraryRootHasItsOwnSwitch) {
    fs::path folder = fs::temp_directory_path() / ("brisel-switch-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    defaults::Store store(folder, defaults::mainAppDomain);
    const struct {
        std::optional<defaults::Value> root;
        bool custom;
        std::string key;
    } cases[] = {
        {std::nullopt, false, "BriselContainers"},
        {std::string(), false, "BriselContainers"},
        {int64_t(5), false, "BriselContainers"},
        // The root as stored, not standardized: the switch belongs to the setting the user made.
        {std::string("/srv/../vms/"), true, "BriselContainers./srv/../vms/"},
    };
    for (const auto& c : cases) {
        if (c.root) store.set("BriselLibraryRoot", *c.root);
        EXPECT_EQ(hasCustomLibraryRoot(store), c.custom) << c.key;
        EXPECT_EQ(ContainerSettings::enabledKey(store), c.key);
    }
    fs::remove_all(folder);
}

TEST(ContainerEngineFailure, RoundTrip) {
    ContainerEngineFailure failure{ContainerEngineFailure::Code::socketPathTooLong, "too long",
                                   std::chrono::system_clock::from_time_t(978307200 + 100)};
    std::string text = failure.json();
    EXPECT_NE(text.find("\"time\":100"), std::string::npos) << text;
    auto back = ContainerEngineFailure::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, failure.code);
    EXPECT_EQ(back->message, "too long");
    EXPECT_EQ(ContainerEngineFailure::parse(R"({"code":"other","message":"m","time":1})"), std::nullopt);
}

}  // namespace
}  // namespace brisel
