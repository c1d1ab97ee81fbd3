#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/tests/TestSupport.h"
#include "platform/keychain/Keychain.h"
#include "platform/keychain/tests/PrivateKeyring.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace brisel
