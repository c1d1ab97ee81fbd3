// The guest's credential provider on the Windows model talks to the host's own side of the sign-in
// port over a Unix socket standing in for the console port: a Touch ID sign-in end to end, and the
// host's own sign-in, with the host's polls and timers in virtual time.
#include "guest/windows/signin/SignInModule.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "machine/windows/WindowsSignIn.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/windows/SignInScreen.h"
#include "platform/windows/Win32Model.h"
#include "platform/windows/WindowsKernel.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

using windowsmodel::SignInScreen;
using windowsmodel::Win32Model;
using windowsmodel::WindowsKernel;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "tr0ub4dor & 3";

// The console port: a listening socket whose one connection is bound to the host's channel.
class ConsolePort {
public:
    ConsolePort(const std::filesystem::path& path, std::shared_ptr<korvane::AgentChannel> channel)
        : m_path(path), m_channel(std::move(channel)) {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(m_listener, 1), 0);
    }
    ~ConsolePort() {
        m_channel->unbind();
        if (m_connection >= 0) shutdown(m_connection, SHUT_RDWR);
        if (m_reader.joinable()) m_reader.join();
        if (m_connection >= 0) close(m_connection);
        close(m_listener);
        std::filesystem::remove(m_path);
    }
    bool accept() {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_connection < 0) return false;
        const int fd = m_connection;
        m_channel->bind([fd](std::vector<uint8_t> bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        m_reader = std::thread([this, fd] {
            uint8_t buffer[4096];
            for (;;) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                m_channel->receive({buffer, size_t(n)});
                m_received += int(n);
            }
        });
        m_channel->setPortOpen(true, false);
        return true;
    }
    int received() const { return m_received; }

private:
    std::filesystem::path m_path;
    std::shared_ptr<korvane::AgentChannel> m_channel;
    int m_listener = -1, m_connection = -1;
    std::thread m_reader;
    std::atomic<int> m_received{0};
};

class SignInWithHost : public testing::Test {
protected:
    void SetUp() override {
        WindowsKernel::takeFaults();
        Win32Model::reset();
        root = std::filesystem::temp_directory_path() / ("signin-host-" + std::to_string(getpid()) + "-" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "Windows" / "Temp");
        Win32Model::setWindowsFolder((root / "Windows").string());
        Win32Model::setConsolePort((root / "port").string());
        Win32Model::plantSecret(kPassword);
        signIn = brisel::WindowsSignIn::make(channel, [] { return std::optional<std::string>("user"); });
        signIn->onRequest = [this](const std::optional<brisel::WindowsSignIn::Request>& request) {
            if (request) requests.push_back(*request);
        };
        signIn->setRunning(true);
        port = std::make_unique<ConsolePort>(root / "port", channel);
        screen = std::make_unique<SignInScreen>(
            SignInScreen::Module{&DllMain, &DllGetClassObject, &DllCanUnloadNow, signin::providerClassId}, CPUS_LOGON,
            std::vector<SignInScreen::Account>{{u"PC\\User", u"S-1-5-21-7", u"tr0ub4dor & 3"}});
        ASSERT_EQ(screen->load(), S_OK);
        ASSERT_TRUE(port->accept());
    }
    void TearDown() override {
        screen.reset();
        port.reset();
        signIn->stop();
        EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
        std::filesystem::remove_all(root);
    }
    // Runs host and guest together in quarter-second steps of the host's clock until `ready`.
    bool runUntil(const std::function<bool()>& ready, int steps = 80) {
        for (int i = 0; i < steps; ++i) {
            dispatch::settle();
            screen->pump(0ms, [] { return false; });
            if (ready()) return true;
            std::this_thread::sleep_for(5ms);  // the guest's thread and the socket run for real
            dispatch::settle();
            screen->pump(0ms, [] { return false; });
            if (ready()) return true;
            clock->advance(brisel::WindowsSignIn::pollInterval);
        }
        return ready();
    }

    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    std::filesystem::path root;
    std::shared_ptr<korvane::AgentChannel> channel = std::make_shared<korvane::AgentChannel>();
    std::shared_ptr<brisel::WindowsSignIn> signIn;
    std::unique_ptr<ConsolePort> port;
    std::unique_ptr<SignInScreen> screen;
    std::vector<brisel::WindowsSignIn::Request> requests;
};

TEST_F(SignInWithHost, TouchIDOnTheHostSignsTheGuestIn) {
    ASSERT_TRUE(runUntil([&] { return signIn->connected() && screen->offer().count == 1; }))
        << "the host connects and names its account; the guest shows the tile";
    BOOL autoLogon;
    screen->tile()->SetSelected(&autoLogon);
    ASSERT_TRUE(runUntil([&] { return signIn->waiting().has_value(); })) << "the host's poll takes the request";
    signIn->touched();  // the user confirms with Touch ID on the host
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].account, "user");

    std::optional<brisel::WindowsSignIn::Outcome> outcome;
    signIn->answerTouchID(requests[0].id, "user", std::string(kPassword),
                          [&](brisel::WindowsSignIn::Outcome o) { outcome = o; });
    ASSERT_TRUE(runUntil([&] { return screen->offer().autoLogon == TRUE; })) << "the password reached the tile";
    auto logon = screen->submit();
    ASSERT_TRUE(logon.loggedOn);
    EXPECT_EQ(logon.status, 0);
    EXPECT_EQ(logon.user, u"User");
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); })) << "the result reaches the host";
    EXPECT_EQ(*outcome, brisel::WindowsSignIn::Outcome::signedIn);
    EXPECT_FALSE(Win32Model::secretInLiveBlocks());
}

TEST_F(SignInWithHost, TheHostsOwnSignInWithAPasswordTheGuestRefuses) {
    ASSERT_TRUE(runUntil([&] { return signIn->connected() && screen->offer().count == 1; }));
    std::optional<brisel::WindowsSignIn::Outcome> outcome;
    ASSERT_TRUE(signIn->signIn("not it", "user", [&](brisel::WindowsSignIn::Outcome o) { outcome = o; }));
    ASSERT_TRUE(runUntil([&] { return screen->offer().autoLogon == TRUE; }));
    auto logon = screen->submit();
    EXPECT_EQ(logon.status, STATUS_WRONG_PASSWORD);
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, brisel::WindowsSignIn::Outcome::refused);
}

}  // namespace
