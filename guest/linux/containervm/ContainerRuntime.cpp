// Runs a container's process: an intermediate child joins the namespaces the configuration names by
// path and clones the process (as the caller's own child) into the new ones; the process waits until
// the caller has put it into its cgroup, then builds its mounts over the root file system, moves into
// it, drops privileges and runs the program. Every step after the fork only makes system calls from
// a plan made beforehand: the caller is a threaded program, and its child must not allocate.
#include "guest/linux/containervm/ContainerRuntime.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using json = nlohmann::json;

namespace containervm {

namespace {

enum Step : int32_t {
    stepSetns = 1,
    stepClone,
    stepWait,
    stepCgroupNamespace,
    stepPrivate,
    stepRoot,
    stepMountTarget,
    stepMount,
    stepRemount,
    stepPropagation,
    stepDevices,
    stepPivot,
    stepMasked,
    stepReadonly,
    stepRootReadonly,
    stepHostname,
    stepSysctl,
    stepRlimit,
    stepSession,
    stepStdio,
    stepBounding,
    stepGroups,
    stepUser,
    stepCapabilities,
    stepAmbient,
    stepNoNewPrivileges,
    stepWorkingDirectory,
    stepExec,
};

struct Failure {
    int32_t step = 0, index = 0, error = 0;
};

struct MountPlan {
    std::string destination;  // relative to the root, no "." or ".." pieces; "." for the root itself
    std::string source, type, data;
    unsigned long flags = 0, propagation = 0;
    bool bind = false, readOnly = false, recursive = false;
};

struct Plan {
    bool isExec = false;
    unsigned long cloneFlags = 0;
    bool newCgroupNamespace = false;
    std::vector<std::pair<int, int>> joins;  // descriptor, namespace type
    std::string rootfs;
    bool rootReadonly = false;
    std::vector<MountPlan> mounts;
    bool devices = false;
    std::string hostname;
    std::vector<std::string> masked, readonlyPaths;
    std::vector<std::pair<std::string, std::string>> sysctls;
    std::vector<std::pair<int, rlimit>> rlimits;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool capabilities = false;
    uint64_t bounding = 0, effective = 0, permitted = 0, inheritable = 0, ambient = 0;
    int lastCapability = 40;
    bool noNewPrivileges = false;
    std::string cwd;
    std::vector<std::string> args, env, candidates;
    std::vector<char*> argv, envp;
    std::vector<const char*> candidatePointers;
};

const char* const capabilityNames[] = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_SETGID",
    "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",
    "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_CHROOT",
    "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE", "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE", "CAP_AUDIT_CONTROL",
    "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM", "CAP_BLOCK_SUSPEND",
    "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE",
};

const std::map<std::string, int>& rlimitNumbers() {
    static const std::map<std::string, int> numbers = {
        {"RLIMIT_CPU", RLIMIT_CPU},         {"RLIMIT_FSIZE", RLIMIT_FSIZE},     {"RLIMIT_DATA", RLIMIT_DATA},
        {"RLIMIT_STACK", RLIMIT_STACK},     {"RLIMIT_CORE", RLIMIT_CORE},       {"RLIMIT_RSS", RLIMIT_RSS},
        {"RLIMIT_NPROC", RLIMIT_NPROC},     {"RLIMIT_NOFILE", RLIMIT_NOFILE},   {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK},
        {"RLIMIT_AS", RLIMIT_AS},           {"RLIMIT_LOCKS", RLIMIT_LOCKS},     {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING},
        {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE}, {"RLIMIT_NICE", RLIMIT_NICE},     {"RLIMIT_RTPRIO", RLIMIT_RTPRIO},
        {"RLIMIT_RTTIME", RLIMIT_RTTIME},
    };
    return numbers;
}

std::string text(const json& object, const char* key, const std::string& fallback = "") {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

template <class Number>
Number number(const json& value, const std::string& what) {
    if (!value.is_number_integer()) throw RuntimeError("The runtime configuration's " + what + " isn't a whole number.");
    if (value.is_number_unsigned()) return Number(value.get<uint64_t>());
    return Number(value.get<int64_t>());
}

// A path inside the container as pieces below its root: "." and empty pieces go, ".." goes up but
// never above the root (symbolic links are resolved later, inside the root).
std::string insideRoot(const std::string& path) {
    std::vector<std::string> pieces;
    std::stringstream stream(path);
    std::string piece;
    while (std::getline(stream, piece, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!pieces.empty()) pieces.pop_back();
            continue;
        }
        pieces.push_back(piece);
    }
    std::string joined;
    for (const auto& each : pieces) joined += (joined.empty() ? "" : "/") + each;
    return joined.empty() ? "." : joined;
}

void mountOptions(MountPlan& mount, const json& options) {
    static const std::map<std::string, std::pair<unsigned long, bool>> flags = {
        {"ro", {MS_RDONLY, true}},         {"rw", {MS_RDONLY, false}},       {"nosuid", {MS_NOSUID, true}},
        {"suid", {MS_NOSUID, false}},      {"nodev", {MS_NODEV, true}},      {"dev", {MS_NODEV, false}},
        {"noexec", {MS_NOEXEC, true}},     {"exec", {MS_NOEXEC, false}},     {"relatime", {MS_RELATIME, true}},
        {"norelatime", {MS_RELATIME, false}}, {"strictatime", {MS_STRICTATIME, true}},
        {"noatime", {MS_NOATIME, true}},   {"nodiratime", {MS_NODIRATIME, true}}, {"sync", {MS_SYNCHRONOUS, true}},
    };
    static const std::map<std::string, unsigned long> propagation = {
        {"private", MS_PRIVATE}, {"rprivate", MS_PRIVATE | MS_REC}, {"slave", MS_SLAVE},
        {"rslave", MS_SLAVE | MS_REC}, {"shared", MS_SHARED}, {"rshared", MS_SHARED | MS_REC},
        {"unbindable", MS_UNBINDABLE}, {"runbindable", MS_UNBINDABLE | MS_REC},
    };
    if (!options.is_null() && !options.is_array()) throw RuntimeError("A mount's options aren't a list.");
    for (const auto& option : options.is_array() ? options : json::array()) {
        if (!option.is_string()) throw RuntimeError("A mount's option isn't text.");
        std::string word = option.get<std::string>();
        if (word == "bind" || word == "rbind") {
            mount.bind = true;
            mount.recursive = mount.recursive || word == "rbind";
        } else if (auto flag = flags.find(word); flag != flags.end()) {
            if (flag->second.second)
                mount.flags |= flag->second.first;
            else
                mount.flags &= ~flag->second.first;
        } else if (auto kind = propagation.find(word); kind != propagation.end()) {
            mount.propagation = kind->second;
        } else {
            mount.data += (mount.data.empty() ? "" : ",") + word;
        }
    }
    mount.readOnly = mount.flags & MS_RDONLY;
}

uint64_t capabilitySet(const json& names, int lastCapability) {
    uint64_t set = 0;
    if (names.is_null()) return 0;
    if (!names.is_array()) throw RuntimeError("A capability set isn't a list.");
    for (const auto& name : names) {
        if (!name.is_string()) throw RuntimeError("A capability isn't text.");
        int found = -1;
        for (int index = 0; index < int(std::size(capabilityNames)); ++index)
            if (name.get<std::string>() == capabilityNames[index]) found = index;
        if (found < 0) throw RuntimeError("Unknown capability " + name.get<std::string>() + ".");
        // One this kernel doesn't know can't be held anyway.
        if (found <= lastCapability) set |= uint64_t(1) << found;
    }
    return set;
}

int lastCapability() {
    std::ifstream file("/proc/sys/kernel/cap_last_cap");
    int last = 40;
    if (!(file >> last)) last = 40;
    return last;
}

// The program's candidate paths: as given when it has a "/", else each folder of the PATH.
std::vector<std::string> programCandidates(const std::string& program, const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return {program};
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (const auto& entry : env)
        if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
    std::vector<std::string> candidates;
    std::stringstream stream(path);
    std::string folder;
    while (std::getline(stream, folder, ':'))
        candidates.push_back((folder.empty() ? "." : folder) + "/" + program);
    return candidates;
}

void readProcess(Plan& plan, const json& process) {
    if (!process.is_object()) throw RuntimeError("The runtime configuration has no process.");
    const json& args = process.value("args", json());
    if (!args.is_array() || args.empty()) throw RuntimeError("The container's process has no program to run.");
    for (const auto& argument : args) {
        if (!argument.is_string()) throw RuntimeError("The container's arguments aren't text.");
        plan.args.push_back(argument.get<std::string>());
    }
    const json& env = process.value("env", json::array());
    if (!env.is_array()) throw RuntimeError("The container's environment isn't a list.");
    for (const auto& entry : env) {
        if (!entry.is_string()) throw RuntimeError("The container's environment isn't text.");
        plan.env.push_back(entry.get<std::string>());
    }
    plan.cwd = text(process, "cwd", "/");
    if (plan.cwd.empty() || plan.cwd[0] != '/') throw RuntimeError("The working directory must be an absolute path.");
    if (auto user = process.find("user"); user != process.end() && user->is_object()) {
        if (user->contains("uid")) plan.uid = number<uid_t>((*user)["uid"], "user id");
        if (user->contains("gid")) plan.gid = number<gid_t>((*user)["gid"], "group id");
        for (const auto& group : user->value("additionalGids", json::array()))
            plan.groups.push_back(number<gid_t>(group, "additional group id"));
    }
    plan.lastCapability = lastCapability();
    if (auto capabilities = process.find("capabilities"); capabilities != process.end() && capabilities->is_object()) {
        plan.capabilities = true;
        plan.bounding = capabilitySet(capabilities->value("bounding", json()), plan.lastCapability);
        plan.effective = capabilitySet(capabilities->value("effective", json()), plan.lastCapability);
        plan.permitted = capabilitySet(capabilities->value("permitted", json()), plan.lastCapability);
        plan.inheritable = capabilitySet(capabilities->value("inheritable", json()), plan.lastCapability);
        plan.ambient = capabilitySet(capabilities->value("ambient", json()), plan.lastCapability);
    }
    for (const auto& limit : process.value("rlimits", json::array())) {
        auto name = rlimitNumbers().find(text(limit, "type"));
        if (name == rlimitNumbers().end()) throw RuntimeError("Unknown resource limit " + text(limit, "type") + ".");
        rlimit value{number<rlim_t>(limit.value("soft", json()), "soft limit"),
                     number<rlim_t>(limit.value("hard", json()), "hard limit")};
        plan.rlimits.push_back({name->second, value});
    }
    plan.noNewPrivileges = process.value("noNewPrivileges", false) == true;
    plan.candidates = programCandidates(plan.args[0], plan.env);
}

void pointers(Plan& plan) {
    for (auto& argument : plan.args) plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);
    for (auto& entry : plan.env) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    for (auto& candidate : plan.candidates) plan.candidatePointers.push_back(candidate.c_str());
}

int namespaceFlag(const std::string& type) {
    static const std::map<std::string, int> flags = {{"pid", CLONE_NEWPID},     {"network", CLONE_NEWNET},
                                                     {"mount", CLONE_NEWNS},    {"ipc", CLONE_NEWIPC},
                                                     {"uts", CLONE_NEWUTS},     {"cgroup", CLONE_NEWCGROUP}};
    auto found = flags.find(type);
    if (found == flags.end()) throw RuntimeError("The runtime can't make a " + type + " namespace.");
    return found->second;
}

// ---- the child: system calls only ----

[[noreturn]] void fail(int report, Step step, int index, int error) {
    Failure failure{step, index, error};
    (void)!::write(report, &failure, sizeof failure);
    ::_exit(125);
}

int openat2Call(int directory, const char* path, uint64_t flags) {
    open_how how = {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, directory, path, &how, sizeof how));
}

// Opens `relative` inside the root (symbolic links can't leave it), making missing folders and, for
// a file target, an empty file. Returns an O_PATH descriptor, or -1 with errno.
int openInRoot(int root, const char* relative, bool directory) {
    char prefix[4096];
    size_t length = std::strlen(relative);
    if (length >= sizeof prefix) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (std::strcmp(relative, ".") == 0) return openat2Call(root, ".", O_PATH);
    size_t end = 0;
    for (;;) {
        while (end < length && relative[end] != '/') ++end;
        std::memcpy(prefix, relative, end);
        prefix[end] = 0;
        bool last = end == length;
        int descriptor = openat2Call(root, prefix, O_PATH);
        if (descriptor < 0 && errno == ENOENT) {
            size_t slash = end;
            while (slash > 0 && prefix[slash - 1] != '/') --slash;
            char parentPath[4096];
            std::memcpy(parentPath, prefix, slash);
            parentPath[slash] = 0;
            int parent = openat2Call(root, slash ? parentPath : ".", O_PATH | O_DIRECTORY);
            if (parent < 0) return -1;
            int made;
            if (last && !directory) {
                made = ::openat(parent, prefix + slash, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (made >= 0) ::close(made);
            } else {
                made = ::mkdirat(parent, prefix + slash, 0755);
            }
            int saved = errno;
            ::close(parent);
            if (made < 0 && saved != EEXIST) {
                errno = saved;
                return -1;
            }
            descriptor = openat2Call(root, prefix, O_PATH);
        }
        if (descriptor < 0 || last) return descriptor;
        ::close(descriptor);
        ++end;
    }
}

void descriptorPath(char (&buffer)[64], int descriptor) {
    std::snprintf(buffer, sizeof buffer, "/proc/self/fd/%d", descriptor);
}

void buildMounts(const Plan& plan, int report) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(report, stepPrivate, 0, errno);
    // The root becomes a mount of its own, so that pivot_root can move into it.
    if (::mount(plan.rootfs.c_str(), plan.rootfs.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail(report, stepRoot, 0, errno);
    int root = ::open(plan.rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) fail(report, stepRoot, 0, errno);
    for (size_t index = 0; index < plan.mounts.size(); ++index) {
        const MountPlan& mount = plan.mounts[index];
        bool directory = true;
        if (mount.bind) {
            struct stat status;
            if (::stat(mount.source.c_str(), &status) != 0) fail(report, stepMount, int(index), errno);
            directory = S_ISDIR(status.st_mode);
        }
        int target = openInRoot(root, mount.destination.c_str(), directory);
        if (target < 0) fail(report, stepMountTarget, int(index), errno);
        char path[64];
        descriptorPath(path, target);
        unsigned long flags = mount.bind ? (MS_BIND | (mount.recursive ? MS_REC : 0)) : mount.flags;
        if (::mount(mount.source.c_str(), path, mount.bind ? nullptr : mount.type.c_str(), flags,
                    mount.bind || mount.data.empty() ? nullptr : mount.data.c_str()) != 0)
            fail(report, stepMount, int(index), errno);
        ::close(target);
        if (mount.bind && (mount.flags & (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC))) {
            // A bind mount takes its flags on a second, remounting call, on the new mount itself.
            target = openInRoot(root, mount.destination.c_str(), directory);
            if (target < 0) fail(report, stepMountTarget, int(index), errno);
            descriptorPath(path, target);
            unsigned long kept = mount.flags & (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
            if (::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | kept, nullptr) != 0)
                fail(report, stepRemount, int(index), errno);
            ::close(target);
        }
        if (mount.propagation) {
            target = openInRoot(root, mount.destination.c_str(), directory);
            if (target < 0) fail(report, stepMountTarget, int(index), errno);
            descriptorPath(path, target);
            if (::mount(nullptr, path, nullptr, mount.propagation, nullptr) != 0)
                fail(report, stepPropagation, int(index), errno);
            ::close(target);
        }
    }
    if (::fchdir(root) != 0) fail(report, stepPivot, 0, errno);
    ::close(root);
    if (::syscall(SYS_pivot_root, ".", ".") != 0) fail(report, stepPivot, 0, errno);
    if (::umount2(".", MNT_DETACH) != 0) fail(report, stepPivot, 1, errno);
    if (::chdir("/") != 0) fail(report, stepPivot, 2, errno);
}

void makeDevices(int report) {
    struct Node {
        const char* path;
        unsigned major, minor;
    };
    static const Node nodes[] = {{"/dev/null", 1, 3},    {"/dev/zero", 1, 5},    {"/dev/full", 1, 7},
                                 {"/dev/random", 1, 8},  {"/dev/urandom", 1, 9}, {"/dev/tty", 5, 0}};
    for (const auto& node : nodes) {
        if (::mknod(node.path, S_IFCHR | 0666, makedev(node.major, node.minor)) != 0 && errno != EEXIST)
            fail(report, stepDevices, 0, errno);
        ::chmod(node.path, 0666);
    }
    static const char* const links[][2] = {{"/proc/self/fd", "/dev/fd"},    {"/proc/self/fd/0", "/dev/stdin"},
                                           {"/proc/self/fd/1", "/dev/stdout"}, {"/proc/self/fd/2", "/dev/stderr"},
                                           {"pts/ptmx", "/dev/ptmx"}};
    for (const auto& link : links)
        if (::symlink(link[0], link[1]) != 0 && errno != EEXIST) fail(report, stepDevices, 1, errno);
}

void protectPaths(const Plan& plan, int report) {
    for (size_t index = 0; index < plan.masked.size(); ++index) {
        const char* path = plan.masked[index].c_str();
        struct stat status;
        if (::stat(path, &status) != 0) continue;  // nothing there to hide
        int result = S_ISDIR(status.st_mode) ? ::mount("tmpfs", path, "tmpfs", MS_RDONLY, nullptr)
                                             : ::mount("/dev/null", path, nullptr, MS_BIND, nullptr);
        if (result != 0) fail(report, stepMasked, int(index), errno);
    }
    for (size_t index = 0; index < plan.readonlyPaths.size(); ++index) {
        const char* path = plan.readonlyPaths[index].c_str();
        struct stat status;
        if (::stat(path, &status) != 0) continue;
        if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            ::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
                0)
            fail(report, stepReadonly, int(index), errno);
    }
    if (plan.rootReadonly && ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        fail(report, stepRootReadonly, 0, errno);
}

// Makes the folders of an absolute path that are missing (the working directory).
void makeFolders(const std::string& path) {
    char buffer[4096];
    size_t length = path.size();
    if (length >= sizeof buffer) return;
    std::memcpy(buffer, path.c_str(), length + 1);
    for (size_t index = 1; index <= length; ++index) {
        if (buffer[index] != '/' && buffer[index] != 0) continue;
        char saved = buffer[index];
        buffer[index] = 0;
        ::mkdir(buffer, 0755);
        buffer[index] = saved;
    }
}

int capset(uint64_t effective, uint64_t permitted, uint64_t inheritable) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0] = {uint32_t(effective), uint32_t(permitted), uint32_t(inheritable)};
    data[1] = {uint32_t(effective >> 32), uint32_t(permitted >> 32), uint32_t(inheritable >> 32)};
    return int(::syscall(SYS_capset, &header, data));
}

[[noreturn]] void containerMain(const Plan& plan, const ContainerRuntime::Stdio& stdio, int go, int report) {
    char byte;
    ssize_t got;
    while ((got = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
    }
    // The caller gave up (it closed the pipe without a word): nothing runs.
    if (got != 1) ::_exit(125);
    if (plan.newCgroupNamespace && ::unshare(CLONE_NEWCGROUP) != 0) fail(report, stepCgroupNamespace, 0, errno);
    ::umask(0);
    if (!plan.isExec) {
        buildMounts(plan, report);
        if (plan.devices) makeDevices(report);
        // Kernel settings go in before /proc/sys turns read-only.
        for (size_t index = 0; index < plan.sysctls.size(); ++index) {
            int file = ::open(plan.sysctls[index].first.c_str(), O_WRONLY | O_CLOEXEC);
            const std::string& value = plan.sysctls[index].second;
            if (file < 0 || ::write(file, value.data(), value.size()) != ssize_t(value.size()))
                fail(report, stepSysctl, int(index), errno);
            ::close(file);
        }
        protectPaths(plan, report);
        if ((plan.cloneFlags & CLONE_NEWUTS) && !plan.hostname.empty() &&
            ::sethostname(plan.hostname.c_str(), plan.hostname.size()) != 0)
            fail(report, stepHostname, 0, errno);
    }
    for (size_t index = 0; index < plan.rlimits.size(); ++index)
        if (::setrlimit(plan.rlimits[index].first, &plan.rlimits[index].second) != 0)
            fail(report, stepRlimit, int(index), errno);
    if (::setsid() < 0) fail(report, stepSession, 0, errno);
    if (::dup2(stdio.input, 0) < 0 || ::dup2(stdio.output, 1) < 0 || ::dup2(stdio.error, 2) < 0)
        fail(report, stepStdio, 0, errno);
    if (stdio.terminal && ::ioctl(0, TIOCSCTTY, 0) != 0) fail(report, stepSession, 1, errno);
    // Nothing of the agent's reaches the program: every other descriptor closes at exec.
    ::syscall(SYS_close_range, 3, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */);
    if (plan.cwd != "/") makeFolders(plan.cwd);
    if (plan.capabilities) {
        for (int capability = 0; capability <= plan.lastCapability; ++capability)
            if (!(plan.bounding & (uint64_t(1) << capability)) && ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
                fail(report, stepBounding, capability, errno);
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail(report, stepUser, 0, errno);
    }
    if (::setgroups(plan.groups.size(), plan.groups.data()) != 0) fail(report, stepGroups, 0, errno);
    if (::setresgid(plan.gid, plan.gid, plan.gid) != 0) fail(report, stepUser, 1, errno);
    if (::setresuid(plan.uid, plan.uid, plan.uid) != 0) fail(report, stepUser, 2, errno);
    if (plan.capabilities) {
        if (capset(plan.effective, plan.permitted, plan.inheritable) != 0) fail(report, stepCapabilities, 0, errno);
        for (int capability = 0; capability <= plan.lastCapability; ++capability)
            if ((plan.ambient & (uint64_t(1) << capability)) &&
                ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0)
                fail(report, stepAmbient, capability, errno);
    }
    if (plan.noNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(report, stepNoNewPrivileges, 0, errno);
    if (::chdir(plan.cwd.c_str()) != 0) fail(report, stepWorkingDirectory, 0, errno);
    ::umask(022);
    int denied = 0;
    for (const char* candidate : plan.candidatePointers) {
        ::execve(candidate, plan.argv.data(), plan.envp.data());
        if (errno == EACCES || errno == EPERM)
            denied = errno;
        else if (errno != ENOENT && errno != ENOTDIR)
            fail(report, stepExec, 1, errno);
    }
    fail(report, stepExec, denied ? 1 : 0, denied ? denied : ENOENT);
}

std::string failureText(const Plan& plan, const Failure& failure, int& status) {
    std::string reason = std::strerror(failure.error);
    auto mountName = [&] {
        return size_t(failure.index) < plan.mounts.size() ? "/" + plan.mounts[size_t(failure.index)].destination : "?";
    };
    auto listed = [&](const std::vector<std::string>& list) {
        return size_t(failure.index) < list.size() ? list[size_t(failure.index)] : "?";
    };
    status = 125;
    switch (failure.step) {
    case stepSetns: return "The container's process couldn't join its namespaces: " + reason;
    case stepClone: return "The container's process couldn't be made: " + reason;
    case stepCgroupNamespace: return "The container's cgroup namespace couldn't be made: " + reason;
    case stepPrivate:
    case stepRoot: return "The container's root file system couldn't be mounted: " + reason;
    case stepMountTarget: return "The mount point " + mountName() + " couldn't be made in the container: " + reason;
    case stepMount: return "Mounting " + mountName() + " failed: " + reason;
    case stepRemount: return "Mounting " + mountName() + " with its options failed: " + reason;
    case stepPropagation: return "Setting the propagation of " + mountName() + " failed: " + reason;
    case stepDevices: return "The container's devices couldn't be made: " + reason;
    case stepPivot: return "The container couldn't move into its root file system: " + reason;
    case stepMasked: return "Hiding " + listed(plan.masked) + " failed: " + reason;
    case stepReadonly: return "Making " + listed(plan.readonlyPaths) + " read-only failed: " + reason;
    case stepRootReadonly: return "Making the root file system read-only failed: " + reason;
    case stepHostname: return "Setting the host name failed: " + reason;
    case stepSysctl:
        return "Setting " + (size_t(failure.index) < plan.sysctls.size() ? plan.sysctls[size_t(failure.index)].first : "?") +
               " failed: " + reason;
    case stepRlimit: return "Setting a resource limit failed: " + reason;
    case stepSession: return "The container's process couldn't get its session or terminal: " + reason;
    case stepStdio: return "The container's standard input and output couldn't be set up: " + reason;
    case stepBounding:
    case stepCapabilities:
    case stepAmbient: return "The container's capabilities couldn't be set: " + reason;
    case stepGroups:
    case stepUser: return "The container's user couldn't be set: " + reason;
    case stepNoNewPrivileges: return "The container's privileges couldn't be fixed: " + reason;
    case stepWorkingDirectory: return "The working directory " + plan.cwd + " can't be entered: " + reason;
    case stepExec:
        if (failure.error == ENOENT) {
            status = 127;
            return "exec: \"" + plan.args[0] + "\": executable file not found in $PATH";
        }
        status = 126;
        return "exec: \"" + plan.args[0] + "\": " + reason;
    default: return "The container's process failed to start.";
    }
}

std::optional<std::filesystem::path> cgroup2Mount() {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string id, parent, device, root, point;
        before >> id >> parent >> device >> root >> point;
        return std::filesystem::path(point);
    }
    return std::nullopt;
}

bool writeFile(const std::filesystem::path& path, const std::string& value) {
    int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0) return false;
    bool written = ::write(file, value.data(), value.size()) == ssize_t(value.size());
    ::close(file);
    return written;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The process's start time in clock ticks since boot: with the pid, it names one process, never a
// later one that got the same number.
std::optional<uint64_t> startTime(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    char state = 0;
    fields >> state;
    if (state == 'Z' || state == 'X') return std::nullopt;
    for (int index = 4; index < 22 && fields >> field; ++index) {
    }
    uint64_t ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw RuntimeError(std::string("A pipe couldn't be made: ") + std::strerror(errno));
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

void reap(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts the plan's process: the intermediate child joins the namespaces, clones the process as the
// caller's child and tells its pid; `cgroup` (when given) receives the pid before the process goes on.
pid_t launch(const Plan& plan, const ContainerRuntime::Stdio& stdio, const std::optional<std::filesystem::path>& cgroup) {
    Pipe pidPipe, go, report;
    pid_t intermediate = ::fork();
    if (intermediate < 0) throw RuntimeError(std::string("The container's process couldn't be made: ") + std::strerror(errno));
    if (intermediate == 0) {
        for (size_t index = 0; index < plan.joins.size(); ++index)
            if (::setns(plan.joins[index].first, plan.joins[index].second) != 0) fail(report.write, stepSetns, int(index), errno);
        long child = ::syscall(SYS_clone, plan.cloneFlags | CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
        if (child == 0) containerMain(plan, stdio, go.read, report.write);
        if (child < 0) fail(report.write, stepClone, 0, errno);
        pid_t pid = pid_t(child);
        (void)!::write(pidPipe.write, &pid, sizeof pid);
        ::_exit(0);
    }
    pidPipe.closeWrite();
    go.closeRead();
    pid_t pid = 0;
    ssize_t got;
    while ((got = ::read(pidPipe.read, &pid, sizeof pid)) < 0 && errno == EINTR) {
    }
    reap(intermediate);
    report.closeWrite();
    auto failed = [&]() -> std::optional<RuntimeError> {
        Failure failure;
        ssize_t count;
        while ((count = ::read(report.read, &failure, sizeof failure)) < 0 && errno == EINTR) {
        }
        if (count != ssize_t(sizeof failure)) return std::nullopt;
        int status = 125;
        std::string message = failureText(plan, failure, status);
        return RuntimeError(message, status);
    };
    if (got != ssize_t(sizeof pid) || pid <= 0) {
        auto error = failed();
        throw error ? *error : RuntimeError("The container's process couldn't be made.");
    }
    if (cgroup && !writeFile(*cgroup / "cgroup.procs", std::to_string(pid))) {
        int saved = errno;
        go.closeWrite();
        ::kill(pid, SIGKILL);
        reap(pid);
        throw RuntimeError("The container's process couldn't join its cgroup " + cgroup->string() + ": " + std::strerror(saved));
    }
    char byte = 1;
    if (::write(go.write, &byte, 1) != 1) {
        ::kill(pid, SIGKILL);
        reap(pid);
        throw RuntimeError("The container's process ended before it started.");
    }
    go.closeWrite();
    // The report pipe closes at the program's exec; a record before that is a failed step.
    if (auto error = failed()) {
        reap(pid);
        throw *error;
    }
    return pid;
}

}  // namespace

ContainerRuntime::ContainerRuntime(std::filesystem::path stateFolder, std::optional<std::filesystem::path> cgroupRoot)
    : m_stateFolder(std::move(stateFolder)), m_cgroupRoot(cgroupRoot ? cgroupRoot : cgroup2Mount()) {}

bool ContainerRuntime::isValidID(const std::string& id) {
    if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
    for (char character : id)
        if (!std::isalnum(static_cast<unsigned char>(character)) && character != '_' && character != '-' && character != '.')
            return false;
    return true;
}

pid_t ContainerRuntime::run(const std::string& id, const std::filesystem::path& bundle, const Stdio& stdio) {
    if (!isValidID(id)) throw RuntimeError("\"" + id + "\" isn't a container id.");
    if (pidOf(id)) throw RuntimeError("Container " + id + " is already running.");
    json configuration;
    try {
        configuration = json::parse(readFile(bundle / "config.json"));
    } catch (const json::exception& error) {
        throw RuntimeError("The bundle's config.json can't be read: " + std::string(error.what()));
    }
    if (!configuration.is_object()) throw RuntimeError("The bundle's config.json isn't an object.");
    Plan plan;
    readProcess(plan, configuration.value("process", json()));
    const json& root = configuration.value("root", json::object());
    std::filesystem::path rootfs = text(root, "path", "rootfs");
    if (rootfs.is_relative()) rootfs = bundle / rootfs;
    plan.rootfs = rootfs.lexically_normal().string();
    if (!std::filesystem::is_directory(plan.rootfs)) throw RuntimeError("The root file system " + plan.rootfs + " isn't there.");
    plan.rootReadonly = root.value("readonly", false) == true;
    plan.hostname = text(configuration, "hostname");

    const json& linux = configuration.value("linux", json::object());
    std::vector<int> descriptors;
    struct Closer {
        std::vector<int>& list;
        ~Closer() {
            for (int descriptor : list) ::close(descriptor);
        }
    } closer{descriptors};
    bool newMount = false;
    for (const auto& entry : linux.value("namespaces", json::array())) {
        std::string type = text(entry, "type");
        if (type == "user") throw RuntimeError("The runtime doesn't run containers in user namespaces.");
        int flag = namespaceFlag(type);
        std::string path = text(entry, "path");
        if (!path.empty()) {
            if (type == "mount") throw RuntimeError("A container can't share another's mount namespace.");
            int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) throw RuntimeError("The namespace " + path + " can't be opened: " + std::strerror(errno));
            descriptors.push_back(descriptor);
            plan.joins.push_back({descriptor, flag});
        } else if (flag == CLONE_NEWCGROUP) {
            plan.newCgroupNamespace = true;
        } else {
            plan.cloneFlags |= unsigned(flag);
            newMount = newMount || flag == CLONE_NEWNS;
        }
    }
    if (!newMount) throw RuntimeError("The runtime configuration has no mount namespace of the container's own.");
    for (const auto& entry : configuration.value("mounts", json::array())) {
        MountPlan mount;
        std::string destination = text(entry, "destination");
        if (destination.empty() || destination[0] != '/') throw RuntimeError("A mount's destination isn't an absolute path.");
        mount.destination = insideRoot(destination);
        mount.type = text(entry, "type");
        mount.source = text(entry, "source", mount.type);
        mountOptions(mount, entry.value("options", json()));
        if (mount.type == "bind") mount.bind = true;
        // The VM's hierarchy is cgroup2 alone: a "cgroup" mount is that hierarchy, seen from the
        // container's cgroup namespace.
        if (mount.type == "cgroup") {
            mount.type = "cgroup2";
            mount.source = "cgroup2";
            mount.data.clear();
        }
        if (mount.bind && (mount.source.empty() || mount.source[0] != '/'))
            throw RuntimeError("The source of the bind mount at " + destination + " isn't an absolute path.");
        if (mount.destination == "dev" && !mount.bind) plan.devices = true;
        plan.mounts.push_back(mount);
    }
    for (const auto& path : linux.value("maskedPaths", json::array()))
        if (path.is_string()) plan.masked.push_back("/" + insideRoot(path.get<std::string>()));
    for (const auto& path : linux.value("readonlyPaths", json::array()))
        if (path.is_string()) plan.readonlyPaths.push_back("/" + insideRoot(path.get<std::string>()));
    const json sysctls = linux.value("sysctl", json::object());
    for (const auto& [key, value] : sysctls.items()) {
        if (!value.is_string() || key.find("..") != std::string::npos || key.find('/') != std::string::npos)
            throw RuntimeError("The kernel setting " + key + " can't be set.");
        std::string path = "/proc/sys/" + key;
        std::replace(path.begin() + 10, path.end(), '.', '/');
        plan.sysctls.push_back({path, value.get<std::string>()});
    }
    pointers(plan);

    std::optional<std::filesystem::path> cgroup;
    std::string cgroupsPath = text(linux, "cgroupsPath");
    if (m_cgroupRoot && !cgroupsPath.empty()) {
        std::string relative = insideRoot(cgroupsPath);
        if (relative == ".") throw RuntimeError("The container's cgroup can't be the root cgroup.");
        cgroup = *m_cgroupRoot / relative;
        std::error_code error;
        std::filesystem::create_directories(*cgroup, error);
        if (error) throw RuntimeError("The cgroup " + cgroup->string() + " can't be made: " + error.message());
        // Controllers the hierarchy has are handed down to the container's cgroup; a hierarchy
        // without them (a host whose controllers sit in the older hierarchies) takes no limits.
        std::filesystem::path level = *m_cgroupRoot;
        for (const auto& piece : std::filesystem::path(relative)) {
            for (const char* controller : {"+cpu", "+memory", "+pids"}) writeFile(level / "cgroup.subtree_control", controller);
            level /= piece;
        }
        const json& resources = linux.value("resources", json::object());
        auto limit = [&](const char* file, const std::string& value) {
            if (std::filesystem::exists(*cgroup / file) && !writeFile(*cgroup / file, value))
                throw RuntimeError(std::string("The container's ") + file + " can't be set to " + value + ": " + std::strerror(errno));
        };
        const json& memory = resources.value("memory", json::object());
        if (memory.contains("limit") && number<int64_t>(memory["limit"], "memory limit") > 0)
            limit("memory.max", std::to_string(number<int64_t>(memory["limit"], "memory limit")));
        const json& pids = resources.value("pids", json::object());
        if (pids.contains("limit") && number<int64_t>(pids["limit"], "process limit") > 0)
            limit("pids.max", std::to_string(number<int64_t>(pids["limit"], "process limit")));
        const json& cpu = resources.value("cpu", json::object());
        if (cpu.contains("quota") && number<int64_t>(cpu["quota"], "CPU quota") > 0) {
            int64_t period = cpu.contains("period") ? number<int64_t>(cpu["period"], "CPU period") : 100000;
            limit("cpu.max", std::to_string(number<int64_t>(cpu["quota"], "CPU quota")) + " " +
                                 std::to_string(period > 0 ? period : 100000));
        }
        if (cpu.contains("shares") && number<int64_t>(cpu["shares"], "CPU shares") > 0) {
            int64_t shares = std::clamp<int64_t>(number<int64_t>(cpu["shares"], "CPU shares"), 2, 262144);
            limit("cpu.weight", std::to_string(1 + ((shares - 2) * 9999) / 262142));
        }
    }
    pid_t pid;
    try {
        pid = launch(plan, stdio, cgroup);
    } catch (const RuntimeError&) {
        if (cgroup) ::rmdir(cgroup->c_str());
        throw;
    }
    save(id, {pid, cgroup ? cgroup->string() : ""});
    return pid;
}

pid_t ContainerRuntime::exec(const std::string& id, const std::filesystem::path& processFile, const Stdio& stdio) {
    auto container = record(id);
    if (!container) throw RuntimeError("Container " + id + " isn't running.");
    Plan plan;
    plan.isExec = true;
    try {
        readProcess(plan, json::parse(readFile(processFile)));
    } catch (const json::exception& error) {
        throw RuntimeError("The process file can't be read: " + std::string(error.what()));
    }
    pointers(plan);
    std::vector<int> descriptors;
    struct Closer {
        std::vector<int>& list;
        ~Closer() {
            for (int descriptor : list) ::close(descriptor);
        }
    } closer{descriptors};
    // The mount namespace comes last: it changes the root the later paths would be read in.
    for (auto [name, flag] : std::vector<std::pair<const char*, int>>{{"cgroup", CLONE_NEWCGROUP}, {"ipc", CLONE_NEWIPC},
                                                                      {"uts", CLONE_NEWUTS},       {"net", CLONE_NEWNET},
                                                                      {"pid", CLONE_NEWPID},       {"mnt", CLONE_NEWNS}}) {
        std::string path = "/proc/" + std::to_string(container->pid) + "/ns/" + name;
        int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw RuntimeError("Container " + id + " isn't running.");
        descriptors.push_back(descriptor);
        plan.joins.push_back({descriptor, flag});
    }
    // The namespaces were opened from the process the record names: still that process?
    if (!record(id)) throw RuntimeError("Container " + id + " isn't running.");
    std::optional<std::filesystem::path> cgroup;
    if (!container->cgroup.empty()) cgroup = std::filesystem::path(container->cgroup);
    return launch(plan, stdio, cgroup);
}

std::optional<ContainerRuntime::Record> ContainerRuntime::record(const std::string& id) const {
    if (!isValidID(id)) return std::nullopt;
    std::istringstream file(readFile(m_stateFolder / id));
    Record record;
    uint64_t started = 0;
    if (!(file >> record.pid >> started) || record.pid <= 0) return std::nullopt;
    std::getline(file, record.cgroup);
    std::getline(file, record.cgroup);
    auto now = startTime(record.pid);
    if (!now || *now != started) return std::nullopt;
    return record;
}

void ContainerRuntime::save(const std::string& id, const Record& record) const {
    std::error_code error;
    std::filesystem::create_directories(m_stateFolder, error);
    auto started = startTime(record.pid);
    std::ofstream file(m_stateFolder / id, std::ios::trunc);
    file << record.pid << " " << started.value_or(0) << "\n" << record.cgroup << "\n";
    if (!file.flush()) throw RuntimeError("The state of container " + id + " can't be kept in " + m_stateFolder.string() + ".");
}

std::optional<pid_t> ContainerRuntime::pidOf(const std::string& id) const {
    auto found = record(id);
    if (!found) return std::nullopt;
    return found->pid;
}

std::optional<std::string> ContainerRuntime::status(const std::string& id) const {
    auto found = record(id);
    if (!found) return std::filesystem::exists(m_stateFolder / id) ? std::optional<std::string>("stopped") : std::nullopt;
    if (!found->cgroup.empty() && readFile(std::filesystem::path(found->cgroup) / "cgroup.freeze").rfind("1", 0) == 0)
        return "paused";
    return "running";
}

bool ContainerRuntime::kill(const std::string& id, int signal) {
    auto found = record(id);
    return found && ::kill(found->pid, signal) == 0;
}

void ContainerRuntime::freeze(const std::string& id, bool frozen) {
    auto found = record(id);
    if (!found) throw RuntimeError("Container " + id + " isn't running.");
    if (found->cgroup.empty() || !writeFile(std::filesystem::path(found->cgroup) / "cgroup.freeze", frozen ? "1" : "0"))
        throw RuntimeError("Container " + id + " can't be " + (frozen ? "paused" : "resumed") + ": it has no cgroup to freeze.");
}

void ContainerRuntime::pause(const std::string& id) { freeze(id, true); }

void ContainerRuntime::resume(const std::string& id) { freeze(id, false); }

void ContainerRuntime::remove(const std::string& id) {
    if (!isValidID(id)) return;
    std::istringstream file(readFile(m_stateFolder / id));
    std::string cgroup;
    std::getline(file, cgroup);
    std::getline(file, cgroup);
    if (auto found = record(id)) ::kill(found->pid, SIGKILL);
    if (!cgroup.empty()) {
        std::filesystem::path folder = cgroup;
        // Every process left in the cgroup goes with the container; a frozen one must thaw to die.
        writeFile(folder / "cgroup.freeze", "0");
        writeFile(folder / "cgroup.kill", "1");
        for (int attempt = 0; attempt < 200 && ::rmdir(folder.c_str()) != 0 && errno == EBUSY; ++attempt) ::usleep(5000);
    }
    std::error_code error;
    std::filesystem::remove(m_stateFolder / id, error);
}

}  // namespace containervm
