// brisel-guest-init: the first process of a Linux machine that runs as a sandbox. It plays a
// distribution's init for what the machine needs: the kernel file systems, the host name, the
// machine's start commands (each in a session of its own, output on the console), reaping orphans,
// and the end of the machine. SIGTERM is the power button: every process is asked to end, given
// five seconds, then killed, and init exits 0 (power off). SIGINT is a reboot: the same, exit 2.
//
//   brisel-guest-init [--hostname NAME] [-- COMMAND...]     (each COMMAND runs with /bin/sh -c)
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void say(const std::string& line) {
    std::string text = "brisel-guest-init: " + line + "\n";
    (void)!::write(2, text.data(), text.size());
}

pid_t run(const std::string& command, const sigset_t& original) {
    pid_t child = ::fork();
    if (child != 0) return child;
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

void reap() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Asks every process to end, waits up to five seconds, then kills what is left.
void endEverything() {
    ::kill(-1, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t gone = ::waitpid(-1, nullptr, WNOHANG);
        if (gone < 0 && errno == ECHILD) return;
        if (gone <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-1, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string hostname = "brisel";
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--hostname" && i + 1 < argc) {
            hostname = argv[++i];
        } else if (word == "--") {
            for (++i; i < argc; ++i) commands.emplace_back(argv[i]);
        }
    }
    if (::getpid() != 1) say("not the first process; the machine's end is told to my parent only");

    ::mkdir("/proc", 0555);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        say(std::string("/proc: ") + std::strerror(errno));
    ::mkdir("/sys", 0555);
    ::mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    if (::sethostname(hostname.data(), hostname.size()) != 0) say("the host name can't be set");

    sigset_t watched, original;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGTERM);
    ::sigaddset(&watched, SIGINT);
    ::sigaddset(&watched, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &watched, &original);
    int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
    if (signals < 0) {
        say("signals can't be watched");
        return 1;
    }
    for (const auto& command : commands) run(command, original);

    for (;;) {
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) != sizeof info) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (info.ssi_signo == SIGCHLD) {
            reap();
            continue;
        }
        bool reboot = info.ssi_signo == SIGINT;
        say(reboot ? "restarting" : "powering off");
        endEverything();
        ::sync();
        return reboot ? 2 : 0;
    }
}
