#include "platform/keychain/tests/PrivateKeyring.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace keychain::testing {

namespace fs = std::filesystem;

PrivateKeyring::PrivateKeyring(Daemon daemon) {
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
           "<busconfig><type>session</type><listen>unix:path="
        << bus
        << "</listen>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    m_bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + (m_folder / "bus.conf").string()}, {});
    if (!waitFor(bus)) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    ::setenv("HOME", (m_folder / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (m_folder / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (m_folder / "home").c_str(), 1);
    if (daemon == Daemon::none) {
        m_ready = true;
        return;
    }
    m_keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "throwaway");
    // The daemon owns its name on the bus a moment after it starts.
    for (int i = 0; i < 100 && !m_ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_ready = ownsSecretsName(bus);
    }
}

PrivateKeyring::~PrivateKeyring() {
    for (pid_t pid : {m_keyring, m_bus}) {
        if (pid <= 0) continue;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::error_code error;
    if (!m_folder.empty()) fs::remove_all(m_folder, error);
}

pid_t PrivateKeyring::spawn(std::vector<std::string> arguments, const std::optional<std::string>& input) {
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

bool PrivateKeyring::waitFor(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool PrivateKeyring::ownsSecretsName(const std::string& bus) {
    pid_t child = 0;
    int out[2];
    if (::pipe(out) != 0) return false;
    child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::string address = "--bus=unix:path=" + bus;
        ::execlp("dbus-send", "dbus-send", address.c_str(), "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string reply;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return reply.find("boolean true") != std::string::npos;
}

}  // namespace keychain::testing
