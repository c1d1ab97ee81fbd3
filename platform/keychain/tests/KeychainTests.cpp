#include "platform/keychain/Keychain.h"
#include "platform/keychain/tests/PrivateKeyring.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace keychain {
namespace {

namespace fs = std::filesystem;

// Runs before any test here touches libsecret, in a child of its own: with no Secret Service on the
// bus the operations fail with a sentence, and nothing is written anywhere.
TEST(Keychain, WithoutASecretServiceEveryOperationFails) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brisel-bus", 1);
        ::unsetenv("DISPLAY");
        // Each sentence names the operation that was asked for (storing begins with a removal, which
        // must not be what the message speaks of).
        const std::pair<std::function<void()>, std::string> operations[] = {
            {[] { addGenericPassword({"com.dravik.Brisel.test", "a", "label", "d", {'x'}}); },
             "The keychain (the desktop's Secret Service) couldn't store the password: "},
            {[] { findGenericPassword("com.dravik.Brisel.test", "a"); },
             "The keychain (the desktop's Secret Service) couldn't read the password: "},
            {[] { deleteGenericPassword("com.dravik.Brisel.test", "a"); },
             "The keychain (the desktop's Secret Service) couldn't remove the password: "},
        };
        int failures = 0;
        for (const auto& [operation, start] : operations) {
            try {
                operation();
            } catch (const Failure& failure) {
                failures += std::string(failure.what()).starts_with(start);
            }
        }
        ::_exit(failures == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class KeychainWithDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_keyring = new testing::PrivateKeyring(); }
    static void TearDownTestSuite() {
        delete s_keyring;
        s_keyring = nullptr;
    }
    void SetUp() override {
        if (!s_keyring->ready()) GTEST_SKIP() << "no keyring daemon could be started on a private session bus";
    }
    static testing::PrivateKeyring* s_keyring;
};
testing::PrivateKeyring* KeychainWithDaemon::s_keyring = nullptr;

TEST_F(KeychainWithDaemon, StoreReadReplaceDelete) {
    const std::string service = "com.dravik.Brisel.vm-account";
    const std::string account = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    EXPECT_EQ(findGenericPassword(service, account), std::nullopt);
    addGenericPassword({service, account, "Brisel: Dev box", "VM account password", {'p', 'w', 0, 0xFF}});
    EXPECT_EQ(findGenericPassword(service, account), (std::vector<uint8_t>{'p', 'w', 0, 0xFF}));
    addGenericPassword({service, account, "Brisel: Dev box", "VM account password", {'n', 'e', 'w'}});
    EXPECT_EQ(findGenericPassword(service, account), (std::vector<uint8_t>{'n', 'e', 'w'}));
    // Another account of the same service is a different item.
    EXPECT_EQ(findGenericPassword(service, "other"), std::nullopt);
    EXPECT_TRUE(deleteGenericPassword(service, account));
    EXPECT_FALSE(deleteGenericPassword(service, account));
    EXPECT_EQ(findGenericPassword(service, account), std::nullopt);
}

TEST_F(KeychainWithDaemon, ReplacingLeavesOneItemWhateverTheOldDescription) {
    const std::string service = "com.dravik.Brisel.vm-account";
    const std::string account = "0B1D2C3E-0000-4000-8000-000000000001";
    addGenericPassword({service, account, "Brisel: Old", "an older description", {'o', 'l', 'd'}});
    addGenericPassword({service, account, "Brisel: Dev box", "VM account password", {'n', 'e', 'w'}});
    EXPECT_EQ(findGenericPassword(service, account), (std::vector<uint8_t>{'n', 'e', 'w'}));
    // One delete takes the only item: the older one was removed once the new one was in.
    EXPECT_TRUE(deleteGenericPassword(service, account));
    EXPECT_EQ(findGenericPassword(service, account), std::nullopt);
}

}  // namespace
}  // namespace keychain
