#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/MachineSnapshots.h"
#include "shared/model/tests/TestSupport.h"
#include "platform/keychain/Keychain.h"
#include "platform/keychain/tests/PrivateKeyring.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

namespace brisel {
namespace {

using namespace brisel::testing;

// config.json and the machine's keychain item with a real Secret Service on a private bus.
TEST(ConfigWithKeychain, PasswordLivesInTheSecretServiceNotTheFile) {
    keychain::testing::PrivateKeyring keyring;
    if (!keyring.ready()) GTEST_SKIP() << "no keyring daemon could be started on a private session bus";
    KeptPasswords::setStore(nullptr);
    ScopedDefaults defaults;
    TemporaryFolder folder;
    writeText(folder / "config.json", minimalConfigJSON());

    MachineConfigFile::update(folder.path(), [](MachineConfig& c) { c.account.password = "correct horse"; });
    EXPECT_EQ(nlohmann::json::parse(readText(folder / "config.json"))["account"]["password"], "");
    auto stored = keychain::findGenericPassword("com.dravik.Brisel.vm-account", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), "correct horse");
    EXPECT_EQ(MachineConfigFile::read(folder.path()).account.password, "correct horse");

    // A password written in the clear by an earlier version is taken as it stands, then moved.
    writeText(folder / "config.json", minimalConfigJSON(R"("guest": "linux")"));
    auto legacy = nlohmann::json::parse(readText(folder / "config.json"));
    legacy["account"]["password"] = "old";
    writeText(folder / "config.json", legacy.dump());
    MachineConfig read = MachineConfigFile::read(folder.path());
    EXPECT_EQ(read.account.password, "old");
    MachineConfigFile::write(folder.path(), read);
    EXPECT_EQ(nlohmann::json::parse(readText(folder / "config.json"))["account"]["password"], "");
    EXPECT_EQ(KeptPasswords::readKeychainItem(read.id), "old");
}

// Every regular file under `folder` whose bytes hold `secret`.
std::vector<std::string> filesHolding(const std::filesystem::path& folder, const std::string& secret) {
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        if (readText(it->path()).find(secret) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

TEST(ConfigWithKeychain, WithTheSecretServiceStoppedAPasswordIsNeverWritten) {
    keychain::testing::PrivateKeyring bus(keychain::testing::PrivateKeyring::Daemon::none);
    if (!bus.ready()) GTEST_SKIP() << "no private session bus could be started";
    KeptPasswords::setStore(nullptr);
    ScopedDefaults defaults;
    TemporaryFolder folder;
    writeText(folder / "config.json", minimalConfigJSON());
    const std::string before = readText(folder / "config.json");
    const std::string secret = "Tr0ub4dor-unique-7f3a";

    MachineConfig config = MachineConfigFile::read(folder.path());
    config.account.password = secret;
    for (const auto& save : std::vector<std::function<void()>>{
             [&] { MachineConfigFile::write(folder.path(), config); },
             [&] { MachineConfigFile::update(folder.path(), [&](MachineConfig& c) { c.account.password = secret; }); }}) {
        try {
            save();
            ADD_FAILURE() << "saved without a keychain";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(
                "The keychain (the desktop's Secret Service) couldn't store the password: "))
                << error.what();
        }
        EXPECT_EQ(readText(folder / "config.json"), before);
    }
    EXPECT_EQ(filesHolding(folder.path(), secret), std::vector<std::string>{});
    EXPECT_EQ(filesHolding(bus.folder(), secret), std::vector<std::string>{});
    EXPECT_EQ(filesHolding(defaults.folder(), secret), std::vector<std::string>{});
}

TEST(ConfigWithKeychain, ARevertMovesASnapshotsClearPasswordToTheKeychain) {
    keychain::testing::PrivateKeyring keyring;
    if (!keyring.ready()) GTEST_SKIP() << "no keyring daemon could be started on a private session bus";
    KeptPasswords::setStore(nullptr);
    ScopedDefaults defaults;
    TemporaryFolder folder;
    writeText(folder / "config.json", minimalConfigJSON(R"("guest": "linux")"));
    writeText(folder / "disk.asif", "disk v1");
    MachineSnapshot snapshot = MachineSnapshots::take("Old", folder.path(), GuestOS::linux, std::nullopt, {}, std::nullopt,
                                                      [&](const std::filesystem::path& hidden) {
                                                          MachineSnapshots::copyMachineFiles(folder.path(), hidden,
                                                                                             GuestOS::linux, nullptr);
                                                      });
    // The snapshot was taken by an older version that kept the password in the clear.
    auto kept = nlohmann::json::parse(readText(snapshot.folder / "config.json"));
    kept["account"]["password"] = "from-an-old-file";
    writeText(snapshot.folder / "config.json", kept.dump());
    writeText(folder / "disk.asif", "disk v2");

    MachineSnapshots::revert(folder.path(), snapshot, GuestOS::linux, {});
    EXPECT_EQ(readText(folder / "disk.asif"), "disk v1");
    EXPECT_EQ(nlohmann::json::parse(readText(folder / "config.json"))["account"]["password"], "");
    EXPECT_EQ(MachineConfigFile::read(folder.path()).account.password, "from-an-old-file");
    EXPECT_EQ(filesHolding(folder.path(), "from-an-old-file"),
              std::vector<std::string>{(snapshot.folder / "config.json").string()});
}

}  // namespace
}  // namespace brisel
