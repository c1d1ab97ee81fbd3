#include "platform/virtualization/SandboxGuest.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <cstring>
#include <fstream>

extern char** environ;

namespace virtualization {

namespace fs = std::filesystem;

namespace {

// Runs a system tool with a fixed environment; its exit code and standard output.
std::pair<int, std::string> runTool(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    pid_t child = 0;
    int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(got));
    }
    ::close(out[0]);
    if (spawned != 0) return {-1, {}};
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

[[noreturn]] void fail(const std::string& text) { throw MachineError{MachineError::internalError, text}; }

bool writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return bool(out);
}

// The first process's side of a boot: the root, the devices, the sockets, then the init.
[[noreturn]] void becomeFirstProcess(const fs::path& runtime, const SandboxSettings& settings, int go, int console) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char byte = 0;
    if (::read(go, &byte, 1) != 1) ::_exit(120);  // the host gave up before the start
    ::close(go);
    auto must = [](bool ok, const char* what) {
        if (!ok) {
            std::string text = std::string("brisel sandbox: ") + what + ": " + std::strerror(errno) + "\n";
            (void)!::write(2, text.data(), text.size());
            ::_exit(121);
        }
    };
    fs::path root = runtime / "root";
    fs::path upper = runtime / "disk" / "upper";
    fs::path work = runtime / "disk" / "work";
    must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make the mounts private");
    std::string options = "lowerdir=/,upperdir=" + upper.string() + ",workdir=" + work.string();
    must(::mount("overlay", root.c_str(), "overlay", 0, options.c_str()) == 0, "mount the root");
    ::mkdir((root / "dev").c_str(), 0755);
    must(::mount("/dev", (root / "dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /dev");
    std::error_code ignored;
    fs::create_directories(root / "run/brisel/vsock", ignored);
    must(::mount((runtime.parent_path() / "vsock").c_str(), (root / "run/brisel/vsock").c_str(), nullptr, MS_BIND, nullptr) == 0,
         "bind the sockets");
    fs::create_directories(root / ".oldroot", ignored);
    must(::syscall(SYS_pivot_root, root.c_str(), (root / ".oldroot").c_str()) == 0, "pivot the root");
    must(::chdir("/") == 0, "enter the root");
    ::umount2("/.oldroot", MNT_DETACH);
    ::rmdir("/.oldroot");
    int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing >= 0) ::dup2(nothing, 0);
    if (console >= 0) {
        ::dup2(console, 1);
        ::dup2(console, 2);
    }
    std::vector<std::string> arguments = {"brisel-guest-init", "--hostname", settings.hostname, "--"};
    for (const auto& command : settings.commands) arguments.push_back(command);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    char home[] = "HOME=/root";
    char* environment[] = {path, home, nullptr};
    ::execve("/usr/lib/brisel/brisel-guest-init", argv.data(), environment);
    ::_exit(127);
}

}  // namespace

SandboxGuest::SandboxGuest(SandboxSettings settings) : m_settings(std::move(settings)) {}

SandboxGuest::~SandboxGuest() { halt(); }

bool SandboxGuest::isAvailable() { return ::geteuid() == 0; }

void SandboxGuest::start(const std::shared_ptr<SocketDevice>& sockets, Power power, const std::optional<std::string>& record) {
    halt();
    if (record && record->rfind("sandbox ", 0) != 0)
        throw MachineError{MachineError::restore, "The saved state isn't one of this sandbox's."};
    if (!isAvailable()) fail("A Linux machine runs as a sandbox, which needs root.");
    m_power = std::move(power);
    m_runtime = sockets->runtimeFolder() / "sandbox";
    std::error_code error;
    fs::create_directories(sockets->runtimeFolder() / "vsock", error);
    fs::permissions(sockets->runtimeFolder() / "vsock", fs::perms::owner_all, error);
    boot();
    uint64_t generation = ++m_generation;
    m_watcher = std::thread([this, keeper = pid_t(m_keeper), generation] { watch(keeper, generation); });
}

void SandboxGuest::boot() {
    std::error_code error;
    fs::create_directories(m_runtime / "disk", error);
    fs::create_directories(m_runtime / "root", error);
    if (m_loopDevice.empty()) {
        auto [code, device] = runTool({"losetup", "--find", "--show", m_settings.disk.string()});
        if (code != 0 || device.empty()) fail("The disk image can't be attached to a loop device.");
        m_loopDevice = device;
        // Containers hold only the first few device nodes: a loop device the kernel added later may lack one.
        if (!fs::exists(m_loopDevice) && m_loopDevice.rfind("/dev/loop", 0) == 0) {
            unsigned minor = 0;
            auto digits = std::string_view(m_loopDevice).substr(9);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), minor).ec == std::errc())
                ::mknod(m_loopDevice.c_str(), S_IFBLK | 0660, makedev(7, minor));
        }
        // A blank disk is formatted (probed, not looked up in blkid's cache, which knows the device's
        // previous file) at the first boot; the guest's writes then grow the sparse file only.
        if (runTool({"blkid", "-p", "-o", "value", "-s", "TYPE", m_loopDevice}).second != "ext4" &&
            runTool({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=1,lazy_journal_init=1", m_loopDevice}).first != 0) {
            releaseDisk();
            fail("The disk image can't be formatted.");
        }
        m_diskMount = m_runtime / "disk";
        if (::mount(m_loopDevice.c_str(), m_diskMount.c_str(), "ext4", 0, nullptr) != 0) {
            int code = errno;
            std::string what = m_loopDevice + " " + std::to_string(fs::exists(m_loopDevice));
            m_diskMount.clear();
            releaseDisk();
            fail(std::string("The disk image can't be mounted: ") + std::strerror(code) + " (" + what + ").");
        }
    }
    fs::create_directories(m_diskMount / "upper/usr/lib/brisel", error);
    fs::create_directories(m_diskMount / "work", error);
    fs::copy_file(m_settings.initProgram, m_diskMount / "upper/usr/lib/brisel/brisel-guest-init",
                  fs::copy_options::overwrite_existing, error);
    if (error) {
        releaseDisk();
        fail("The guest's init can't be installed: " + error.message() + ".");
    }

    int console = m_settings.consoleLog.empty()
                      ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                      : ::open(m_settings.consoleLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) fail("The sandbox can't be started.");
    pid_t keeper = ::fork();
    if (keeper < 0) fail("The sandbox can't be started.");
    if (keeper == 0) {
        // The keeper makes the namespaces, forks the first process into them and waits for it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID) != 0) ::_exit(122);
        pid_t first = ::fork();
        if (first == 0) {
            ::close(report[0]);
            ::close(go[1]);
            becomeFirstProcess(m_runtime, m_settings, go[0], console);
        }
        (void)!::write(report[1], &first, sizeof first);
        if (first < 0) ::_exit(123);
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(report[1]);
    ::close(go[0]);
    if (console >= 0) ::close(console);
    pid_t first = 0;
    if (::read(report[0], &first, sizeof first) != sizeof first || first <= 0) {
        ::close(report[0]);
        ::close(go[1]);
        ::waitpid(keeper, nullptr, 0);
        releaseDisk();
        fail("The sandbox's namespaces can't be made.");
    }
    ::close(report[0]);
    // The first process joins the machine's freezer group before it starts anything.
    fs::path v2 = "/sys/fs/cgroup/brisel-" + std::to_string(keeper);
    fs::path v1 = "/sys/fs/cgroup/freezer/brisel-" + std::to_string(keeper);
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers") && fs::create_directory(v2, error) &&
        writeText(v2 / "cgroup.procs", std::to_string(first)))
        m_cgroup = v2;
    else if (fs::exists("/sys/fs/cgroup/freezer") && fs::create_directory(v1, error) &&
             writeText(v1 / "tasks", std::to_string(first)))
        m_cgroup = v1;
    m_keeper = keeper;
    m_firstProcess = first;
    ++m_boots;
    char byte = 1;
    (void)!::write(go[1], &byte, 1);
    ::close(go[1]);
}

void SandboxGuest::watch(pid_t keeper, uint64_t generation) {
    for (;;) {
        int status = 0;
        while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
        }
        if (m_generation != generation) return;  // halted by the host
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_firstProcess = 0;
        if (code == 2) {
            // The guest restarted: the same disk boots again, without the host noticing.
            try {
                if (!m_cgroup.empty()) ::rmdir(m_cgroup.c_str());
                m_cgroup.clear();
                boot();
                keeper = m_keeper;
                continue;
            } catch (const MachineError& error) {
                if (m_power.crashed) m_power.crashed(error.message);
                return;
            }
        }
        if (code == 0) {
            if (m_power.powerOff) m_power.powerOff();
        } else if (m_power.crashed) {
            m_power.crashed("The Linux sandbox ended unexpectedly (code " + std::to_string(code) + ").");
        }
        return;
    }
}

void SandboxGuest::requestStop() {
    if (pid_t first = m_firstProcess) ::kill(first, SIGTERM);
}

void SandboxGuest::setFrozen(bool frozen) {
    if (m_cgroup.empty()) return;
    if (m_cgroup.string().find("/freezer/") != std::string::npos)
        writeText(m_cgroup / "freezer.state", frozen ? "FROZEN" : "THAWED");
    else
        writeText(m_cgroup / "cgroup.freeze", frozen ? "1" : "0");
}

std::string SandboxGuest::saveRecord() { return "sandbox 1\n"; }

void SandboxGuest::halt() {
    ++m_generation;
    setFrozen(false);  // a frozen process can't die
    // The first process's end ends every process of the sandbox and then its keeper, whom the watcher
    // reaps: by then nothing holds the disk's mount any more.
    if (pid_t first = m_firstProcess.exchange(0)) ::kill(first, SIGKILL);
    pid_t keeper = m_keeper.exchange(0);
    if (keeper && !m_watcher.joinable()) ::kill(keeper, SIGKILL);
    if (m_watcher.joinable()) {
        if (m_watcher.get_id() == std::this_thread::get_id())
            m_watcher.detach();
        else
            m_watcher.join();
    }
    if (!m_cgroup.empty()) {
        for (int i = 0; i < 100 && ::rmdir(m_cgroup.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_cgroup.clear();
    }
    releaseDisk();
}

void SandboxGuest::releaseDisk() {
    if (!m_diskMount.empty()) {
        for (int i = 0; i < 100 && ::umount2(m_diskMount.c_str(), 0) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_diskMount.clear();
    }
    if (!m_loopDevice.empty()) {
        runTool({"losetup", "-d", m_loopDevice});
        m_loopDevice.clear();
    }
}

}  // namespace virtualization
