// The built app as a process: its exits, one instance per library and the hand-off.
#include "app/library/LibraryFile.h"
#include "app/shell/LibraryLock.h"

#include "shared/model/MachineConfig.h"
#include "foundation/AtomicFile.h"
#include "foundation/PrivateFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A started app with its standard error caught.
class AppProcess {
public:
    AppProcess(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {{"QT_QPA_PLATFORM", "offscreen"}}) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipe[1], STDERR_FILENO);
            ::clearenv();
            ::setenv("PATH", "/usr/bin:/bin", 1);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            std::string program = BRISEL_APP_EXECUTABLE;
            argv.push_back(program.data());
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pipe[1]);
        m_errors = pipe[0];
        ::fcntl(m_errors, F_SETFL, O_NONBLOCK);
    }
    ~AppProcess() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_errors >= 0) ::close(m_errors);
    }
    pid_t pid() const { return m_pid; }
    // The exit status, or none when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (!m_status) {
            drain();
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        drain();
        return m_status;
    }
    const std::string& errors() {
        drain();
        return m_text;
    }

private:
    void drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_errors, buffer, sizeof buffer)) > 0) m_text.append(buffer, size_t(n));
    }
    pid_t m_pid = -1;
    int m_errors = -1;
    std::string m_text;
    std::optional<int> m_status;
};

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::path(::testing::TempDir()) / "shell-process" / info->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    // Waits until the app holds the library's lock and listens for new starts.
    bool ready(const AppProcess& app, const fs::path& root, std::chrono::milliseconds limit = 10s) {
        auto end = Clock::now() + limit;
        fs::path socket = privateFolder() / ("app-" + std::to_string(app.pid()) + ".sock");
        while (Clock::now() < end) {
            auto holders = lockHolders(root);
            if (std::find(holders.begin(), holders.end(), app.pid()) != holders.end() && fs::exists(socket)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    fs::path folder;
};

TEST_F(AppProcessTest, EarlyExits) {
    AppProcess help({"help"});
    EXPECT_EQ(help.wait(10s), 64);
    EXPECT_NE(help.errors().find("--cli help\n"), std::string::npos) << help.errors();
    AppProcess noDisplay({"-BriselLibraryRoot", (folder / "root").string()}, {});
    EXPECT_EQ(noDisplay.wait(10s), 1);
    EXPECT_EQ(noDisplay.errors(),
              "Brisel can't open here: this process can't reach the display, as in a coding agent's sandbox. Open "
              "Brisel from the file manager or the application menu, or run this outside the sandbox.\n");
    EXPECT_FALSE(fs::exists(folder / "root"));  // nothing of the library before the checks pass
    AppProcess link({"x", "--link", "y"});
    EXPECT_EQ(link.wait(10s), 69);
}

TEST_F(AppProcessTest, OneInstancePerLibraryAndTheSecondHandsOff) {
    fs::path root = folder / "root", other = folder / "other";
    AppProcess first({"-BriselLibraryRoot", root.string()});
    ASSERT_TRUE(ready(first, root)) << first.errors();
    EXPECT_TRUE(fs::is_directory(root / "Virtual Machines"));

    auto start = Clock::now();
    AppProcess second({"-BriselLibraryRoot", root.string()});
    EXPECT_EQ(second.wait(10s), 0);
    EXPECT_LT(Clock::now() - start, 300ms);
    EXPECT_EQ(second.errors(), "Brisel is already open (process " + std::to_string(first.pid()) +
                                   ") with this library, so this copy quits.\n");

    AppProcess beside({"-BriselLibraryRoot", other.string()});
    EXPECT_TRUE(ready(beside, other)) << beside.errors();
    EXPECT_FALSE(first.wait(0ms));

    // A bundle opened with the app through a second start is added by the first.
    MachineConfig config;
    config.id = UUID::random();
    config.name = "Outside";
    config.guest = GuestOS::linux;
    fs::path bundle = folder / "drive" / "Outside.brisel";
    fs::create_directories(bundle);
    writeFileAtomically(bundle / "config.json", config.encode());
    AppProcess opener({"-BriselLibraryRoot", root.string(), "--open", bundle.string()});
    EXPECT_EQ(opener.wait(10s), 0) << opener.errors();
    // The first adds it once the bundle has stopped changing (3 seconds after it was written).
    std::optional<LibraryFile> library;
    for (int i = 0; i < 100; ++i) {
        library = LibraryFile::read(root / "Library.json");
        if (library && library->order == std::vector<UUID>{config.id}) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(library);
    EXPECT_EQ(library->order, std::vector<UUID>{config.id});
    ASSERT_EQ(library->locations.size(), 1u);
    EXPECT_EQ(library->locations[0].path, (folder / "drive").string());

    // SIGTERM is the session's quit: the app ends cleanly.
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(10s), 0) << first.errors();
    ::kill(beside.pid(), SIGTERM);
    EXPECT_EQ(beside.wait(10s), 0);
}

TEST_F(AppProcessTest, AStartWhileTheHolderQuitsTakesOver) {
    fs::path root = folder / "root";
    fs::create_directories(root);
    // A holder that answers no start (as a quitting app no longer does) and lets go after a second.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    AppProcess app({"-BriselLibraryRoot", root.string()});
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(app.wait(0ms)) << app.errors();
    ::close(fd);
    EXPECT_TRUE(ready(app, root, 5s)) << app.errors();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(10s), 0);
}

}  // namespace
}  // namespace brisel
