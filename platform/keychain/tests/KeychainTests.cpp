#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace keychain {
namespace {

namespace fs = std::filesystem;

// A session bus of our own with a keyring daemon on it, unlocked with a throwaway password. Everything
// lives in a temporary folder; the two processes are ended by their ids.
class PrivateKeyring {
public:
    PrivateKeyring() {
        std::string pattern = (fs::temp_directory_path() / "brisel-keyring-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        m_folder = pattern;
        fs::create_directories(m_folder / "home");
        fs::create_directories(m_folder / "run");
        fs::permissions(m_folder / "run", fs::perms::owner_all);
        const std::string bus = (m_folder / "bus").string();
        std::ofstream(m_folder / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
               "<busconfig><type>session</type><listen>unix:path=" << bus << "</listen>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        m_bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + (m_folder / "bus.conf").string()}, {});
        if (!waitFor(bus)) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
        ::setenv("HOME", (m_folder / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_folder / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_folder / "home").c_str(), 1);
        m_keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "throwaway");
        // The daemon owns its names on the bus a moment after it starts.
        for (int i = 0; i < 100 && !m_ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_ready = ownsSecretsName(bus);
        }
    }
    ~PrivateKeyring() {
        for (pid_t pid : {m_keyring, m_bus}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        std::error_code error;
        if (!m_folder.empty()) fs::remove_all(m_folder, error);
    }
    bool ready() const { return m_ready; }

private:
    static pid_t spawn(std::vector<std::string> arguments, const std::optional<std::string>& input) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return -1;
        pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipeFds[0], 0);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[0]);
        if (input) (void)!::write(pipeFds[1], input->data(), input->size());
        ::close(pipeFds[1]);
        return child;
    }
    static bool waitFor(const std::string& path) {
        for (int i = 0; i < 100; ++i) {
            if (fs::exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static bool ownsSecretsName(const std::string& bus) {
        std::string command = "dbus-send --bus=unix:path=" + bus +
                              " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return false;
        char buffer[512];
        std::string out;
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
        return out.find("boolean true") != std::string::npos;
    }

    fs::path m_folder;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
    bool m_ready = false;
};

// Runs before any test here touches libsecret, in a child of its own: with no Secret Service on the
// bus the operations fail with a sentence, and nothing is written anywhere.
TEST(Keychain, WithoutASecretServiceEveryOperationFails) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brisel-bus", 1);
        ::unsetenv("DISPLAY");
        int failures = 0;
        try {
            addGenericPassword({"com.dravik.Brisel.test", "a", "label", "d", {'x'}});
        } catch (const Failure& failure) {
            failures += std::string(failure.what()).find("Secret Service") != std::string::npos;
        }
        try {
            findGenericPassword("com.dravik.Brisel.test", "a");
        } catch (const Failure&) {
            ++failures;
        }
        ::_exit(failures == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class KeychainWithDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_keyring = new PrivateKeyring(); }
    static void TearDownTestSuite() {
        delete s_keyring;
        s_keyring = nullptr;
    }
    void SetUp() override {
        if (!s_keyring->ready()) GTEST_SKIP() << "no keyring daemon could be started on a private session bus";
    }
    static PrivateKeyring* s_keyring;
};
PrivateKeyring* KeychainWithDaemon::s_keyring = nullptr;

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

}  // namespace
}  // namespace keychain
