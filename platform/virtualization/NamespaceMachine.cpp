// The machine's PID 1 is cloned straight into its namespaces and builds its own world before it runs
// init: disks on loop devices (cleared automatically when their mounts go with the namespace), the
// writable layer, shares, devices and the pivot into the new root. The caller is a threaded program,
// so the child only makes system calls on strings made beforehand.
#include "platform/virtualization/NamespaceMachine.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace brisel::virtualization {

namespace fs = std::filesystem;

namespace {

struct Failure {
    int32_t step = 0, error = 0;
};

enum Step : int32_t {
    stepPrivate = 1,
    stepWorkArea,
    stepRootDisk,
    stepLayer,
    stepDataDisk,
    stepShare,
    stepRun,
    stepDevices,
    stepTmp,
    stepPivot,
    stepSystem,
    stepHostname,
    stepConsole,
    stepInit,
};

const char* stepText(int32_t step) {
    switch (step) {
    case stepPrivate: return "making its mounts private";
    case stepWorkArea: return "making its work area";
    case stepRootDisk: return "mounting its root disk";
    case stepLayer: return "making its writable layer";
    case stepDataDisk: return "mounting its data disk";
    case stepShare: return "sharing a folder";
    case stepRun: return "making /run";
    case stepDevices: return "making /dev";
    case stepTmp: return "making /tmp";
    case stepPivot: return "moving into its root";
    case stepSystem: return "mounting /proc, /sys and its cgroup hierarchy";
    case stepHostname: return "setting its host name";
    case stepConsole: return "opening its console";
    case stepInit: return "starting init";
    default: return "starting";
    }
}

struct Plan {
    std::string work, lower, upper, layerWork, root, rootDisk, dataDisk, dataPoint, runPoint, vsockPoint, portFolder;
    std::string devPoint, ptsPoint, shmPoint, tmpPoint, overlayOptions, hostname;
    std::vector<std::string> sharePoints, shares;
    std::vector<std::string> init;
    std::vector<char*> argv;
    int console = -1;
};

[[noreturn]] void fail(int report, Step step, int error) {
    Failure failure{step, error};
    (void)!::write(report, &failure, sizeof failure);
    ::_exit(125);
}

// Attaches `path` to a free loop device that detaches itself once nothing uses it; returns the
// device's descriptor and puts its path into `name` for the mount.
int attachLoop(const char* path, bool readOnly, char (&name)[32]) {
    int file = ::open(path, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (file < 0) return -1;
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        int saved = errno;
        ::close(file);
        errno = saved;
        return -1;
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        std::snprintf(name, sizeof name, "/dev/loop%d", number);
        int device = ::open(name, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (device < 0) continue;
        loop_config config = {};
        config.fd = uint32_t(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        if (::ioctl(device, LOOP_CONFIGURE, &config) == 0) {
            ::close(file);
            ::close(control);
            return device;
        }
        int saved = errno;
        ::close(device);
        if (saved != EBUSY) {
            errno = saved;
            break;
        }
        // Another program took this device between the look and the attach: take the next.
    }
    int saved = errno;
    ::close(file);
    ::close(control);
    errno = saved ? saved : EBUSY;
    return -1;
}

void makeFolders(const char* path) {
    char buffer[4096];
    size_t length = std::strlen(path);
    if (length >= sizeof buffer) return;
    std::memcpy(buffer, path, length + 1);
    for (size_t index = 1; index <= length; ++index) {
        if (buffer[index] != '/' && buffer[index] != 0) continue;
        char saved = buffer[index];
        buffer[index] = 0;
        ::mkdir(buffer, 0755);
        buffer[index] = saved;
    }
}

[[noreturn]] void machineMain(const Plan& plan, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(report, stepPrivate, errno);
    if (::mount("tmpfs", plan.work.c_str(), "tmpfs", 0, "mode=700") != 0) fail(report, stepWorkArea, errno);
    for (const std::string* folder : {&plan.lower, &plan.upper, &plan.layerWork, &plan.root})
        if (::mkdir(folder->c_str(), 0755) != 0) fail(report, stepWorkArea, errno);
    char name[32];
    int rootLoop = attachLoop(plan.rootDisk.c_str(), true, name);
    if (rootLoop < 0 || ::mount(name, plan.lower.c_str(), "ext4", MS_RDONLY, "noload") != 0) fail(report, stepRootDisk, errno);
    ::close(rootLoop);
    if (::mount("overlay", plan.root.c_str(), "overlay", 0, plan.overlayOptions.c_str()) != 0) fail(report, stepLayer, errno);
    if (!plan.dataDisk.empty()) {
        makeFolders(plan.dataPoint.c_str());
        int dataLoop = attachLoop(plan.dataDisk.c_str(), false, name);
        if (dataLoop < 0 || ::mount(name, plan.dataPoint.c_str(), "ext4", 0, nullptr) != 0) fail(report, stepDataDisk, errno);
        ::close(dataLoop);
    }
    makeFolders(plan.runPoint.c_str());
    if (::mount("tmpfs", plan.runPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) fail(report, stepRun, errno);
    makeFolders(plan.vsockPoint.c_str());
    if (::mount(plan.portFolder.c_str(), plan.vsockPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(report, stepRun, errno);
    makeFolders(plan.devPoint.c_str());
    if (::mount("tmpfs", plan.devPoint.c_str(), "tmpfs", MS_NOSUID, "mode=755") != 0) fail(report, stepDevices, errno);
    makeFolders(plan.tmpPoint.c_str());
    if (::mount("tmpfs", plan.tmpPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) fail(report, stepTmp, errno);

    // Shares last: one under /tmp or /run stays visible over the machine's own folders there.
    for (size_t index = 0; index < plan.shares.size(); ++index) {
        makeFolders(plan.sharePoints[index].c_str());
        if (::mount(plan.shares[index].c_str(), plan.sharePoints[index].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail(report, stepShare, errno);
    }

    if (::chdir(plan.root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
        ::chdir("/") != 0)
        fail(report, stepPivot, errno);

    struct Node {
        const char* path;
        unsigned major, minor;
    };
    static const Node nodes[] = {{"/dev/null", 1, 3},   {"/dev/zero", 1, 5},    {"/dev/full", 1, 7},
                                 {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}, {"/dev/tty", 5, 0},
                                 {"/dev/console", 5, 1}};
    for (const auto& node : nodes) {
        if (::mknod(node.path, S_IFCHR | 0666, makedev(node.major, node.minor)) != 0) fail(report, stepDevices, errno);
        ::chmod(node.path, 0666);
    }
    ::mkdir("/dev/pts", 0755);
    ::mkdir("/dev/shm", 01777);
    if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0 ||
        ::mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0 || ::symlink("pts/ptmx", "/dev/ptmx") != 0 ||
        ::symlink("/proc/self/fd", "/dev/fd") != 0)
        fail(report, stepDevices, errno);
    makeFolders("/proc");
    makeFolders("/sys");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
        ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail(report, stepSystem, errno);
    if (::sethostname(plan.hostname.c_str(), plan.hostname.size()) != 0) fail(report, stepHostname, errno);
    // The loopback interface comes up, as a booted kernel's would.
    int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket >= 0) {
        ifreq request = {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl(socket, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags = short(request.ifr_flags | IFF_UP);
            ::ioctl(socket, SIOCSIFFLAGS, &request);
        }
        ::close(socket);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(plan.console, 1) < 0 || ::dup2(plan.console, 2) < 0)
        fail(report, stepConsole, errno);
    ::syscall(SYS_close_range, 3, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */);
    ::umask(022);
    static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    static char home[] = "HOME=/root";
    static char* const environment[] = {path, home, nullptr};
    ::execve(plan.argv[0], plan.argv.data(), environment);
    fail(report, stepInit, errno);
}

bool hasExt4(const fs::path& disk) {
    int file = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    unsigned char magic[2] = {};
    bool found = ::pread(file, magic, 2, 1080) == 2 && magic[0] == 0x53 && magic[1] == 0xEF;
    ::close(file);
    return found;
}

// A blank data disk gets its file system, as the machine's first boot would give it.
void formatWhenBlank(const fs::path& disk) {
    if (hasExt4(disk)) return;
    std::vector<std::string> arguments = {"mkfs.ext4", "-q", "-F", "-E", "nodiscard,lazy_itable_init=1,lazy_journal_init=1", "-L", "data", disk.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, "mkfs.ext4", nullptr, nullptr, argv.data(), environ) != 0)
        throw NamespaceMachineError("The data disk " + disk.string() + " couldn't be formatted: mkfs.ext4 is missing.");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw NamespaceMachineError("The data disk " + disk.string() + " couldn't be formatted.");
}

}  // namespace

NamespaceMachine::NamespaceMachine(Configuration configuration) : m_configuration(std::move(configuration)) {}

NamespaceMachine::~NamespaceMachine() {
    stop(std::chrono::milliseconds(2000));
    if (m_waiter.joinable()) m_waiter.join();
}

fs::path NamespaceMachine::portPath(uint32_t port) const {
    return m_configuration.portFolder / (std::to_string(port) + ".sock");
}

bool NamespaceMachine::isRunning() const {
    std::lock_guard guard(m_lock);
    return m_running;
}

void NamespaceMachine::start() {
    if (::geteuid() != 0) throw NamespaceMachineError("The Linux machine needs root to make its namespaces and mount its disks.");
    {
        std::lock_guard guard(m_lock);
        if (m_running) throw NamespaceMachineError("The Linux machine is running already.");
    }
    if (m_waiter.joinable()) m_waiter.join();
    const auto& configuration = m_configuration;
    if (configuration.init.empty()) throw NamespaceMachineError("The Linux machine has no init to run.");
    if (!fs::is_regular_file(configuration.rootDisk))
        throw NamespaceMachineError("The Linux machine's root disk " + configuration.rootDisk.string() + " isn't there.");
    if (configuration.dataDisk) formatWhenBlank(*configuration.dataDisk);
    std::error_code error;
    fs::create_directories(configuration.portFolder, error);
    ::chmod(configuration.portFolder.c_str(), 0700);
    fs::path work = configuration.portFolder.string() + ".mounts";
    fs::create_directories(work, error);
    if (error) throw NamespaceMachineError("The Linux machine's folders couldn't be made: " + error.message());

    Plan plan;
    plan.work = work.string();
    plan.lower = (work / "lower").string();
    plan.upper = (work / "upper").string();
    plan.layerWork = (work / "work").string();
    plan.root = (work / "root").string();
    plan.overlayOptions = "lowerdir=" + plan.lower + ",upperdir=" + plan.upper + ",workdir=" + plan.layerWork;
    plan.rootDisk = fs::absolute(configuration.rootDisk).string();
    if (configuration.dataDisk) plan.dataDisk = fs::absolute(*configuration.dataDisk).string();
    plan.dataPoint = plan.root + "/data";
    plan.runPoint = plan.root + "/run";
    plan.vsockPoint = plan.root + "/run/vsock";
    plan.portFolder = fs::absolute(configuration.portFolder).string();
    plan.devPoint = plan.root + "/dev";
    plan.tmpPoint = plan.root + "/tmp";
    plan.hostname = configuration.hostname;
    for (const auto& folder : configuration.sharedFolders) {
        fs::path absolute = fs::absolute(folder).lexically_normal();
        if (!fs::is_directory(absolute)) continue;  // a share that isn't there is left out
        plan.shares.push_back(absolute.string());
        plan.sharePoints.push_back(plan.root + absolute.string());
    }
    plan.init = configuration.init;
    for (auto& argument : plan.init) plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);
    plan.console = ::open(configuration.consoleLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (plan.console < 0)
        throw NamespaceMachineError("The Linux machine's console log " + configuration.consoleLog.string() + " can't be opened.");
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(plan.console);
        throw NamespaceMachineError(std::string("A pipe couldn't be made: ") + std::strerror(errno));
    }
    // The machine is cloned by the thread that waits for it: init's parent-death signal follows that
    // thread, which lives exactly as long as the machine, so the machine can't outlive this process.
    std::mutex cloned;
    std::condition_variable clonedChanged;
    long pid = 0;
    int cloneError = 0;
    bool done = false;
    m_waiter = std::thread([&, this] {
        long child = ::syscall(SYS_clone,
                               CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWCGROUP | SIGCHLD,
                               nullptr, nullptr, nullptr, 0);
        if (child == 0) machineMain(plan, report[1]);
        {
            // Told under the lock: start() may return (and its locals go) as soon as the lock is free.
            std::lock_guard guard(cloned);
            pid = child;
            cloneError = errno;
            done = true;
            clonedChanged.notify_all();
        }
        if (child > 0) waitForExit(pid_t(child));
    });
    {
        std::unique_lock guard(cloned);
        clonedChanged.wait(guard, [&] { return done; });
    }
    ::close(report[1]);
    ::close(plan.console);
    if (pid < 0) {
        ::close(report[0]);
        {
            std::lock_guard guard(m_lock);
            m_startDecided = true;
        }
        m_waiter.join();
        throw NamespaceMachineError(std::string("The Linux machine's namespaces couldn't be made: ") + std::strerror(cloneError));
    }
    {
        std::lock_guard guard(m_lock);
        m_pid = pid_t(pid);
        m_running = true;
        m_startDecided = false;
        m_startSucceeded = false;
    }
    Failure failure;
    ssize_t got;
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    {
        std::lock_guard guard(m_lock);
        m_startDecided = true;
        m_startSucceeded = got != ssize_t(sizeof failure);
    }
    m_changed.notify_all();
    if (got == ssize_t(sizeof failure)) {
        m_waiter.join();
        throw NamespaceMachineError(std::string("The Linux machine failed ") + stepText(failure.step) + ": " +
                                    std::strerror(failure.error));
    }
}

void NamespaceMachine::waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool announce;
    {
        std::unique_lock guard(m_lock);
        m_running = false;
        m_pid = 0;
        // A machine that never got to its init ended its start, not a run: nobody is told.
        m_changed.wait(guard, [this] { return m_startDecided; });
        announce = m_startSucceeded;
    }
    m_changed.notify_all();
    if (announce && onExit) onExit(status);
}

void NamespaceMachine::stop(std::chrono::milliseconds grace) {
    {
        std::unique_lock guard(m_lock);
        if (m_running) {
            // The pid stays ours until the waiter has reaped it, so these signals can't reach another process.
            ::kill(m_pid, SIGTERM);
            if (!m_changed.wait_for(guard, grace, [this] { return !m_running; })) {
                ::kill(m_pid, SIGKILL);
                m_changed.wait(guard, [this] { return !m_running; });
            }
        }
    }
    // A stop is over once the exit has been told: the waiter tells onExit after it marks the machine
    // stopped, so it is waited for too (unless onExit itself is stopping the machine).
    if (m_waiter.joinable() && m_waiter.get_id() != std::this_thread::get_id()) m_waiter.join();
}

}  // namespace brisel::virtualization
