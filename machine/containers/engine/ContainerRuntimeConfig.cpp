// The OCI runtime configuration crun runs a container from, and the process settings it needs:
// capabilities and the sharing of PID and IPC namespaces.
#include "machine/containers/engine/DockerContainer.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/DockerEngine.h"

#include <algorithm>
#include <set>
#include <sys/resource.h>

namespace brisel::containers {

namespace {

using json = nlohmann::json;

const std::vector<std::string>& allCapabilities() {
    static const std::vector<std::string> all = {
        "CAP_AUDIT_CONTROL", "CAP_AUDIT_READ",   "CAP_AUDIT_WRITE",     "CAP_BLOCK_SUSPEND",    "CAP_BPF",
        "CAP_CHECKPOINT_RESTORE", "CAP_CHOWN",   "CAP_DAC_OVERRIDE",    "CAP_DAC_READ_SEARCH",  "CAP_FOWNER",
        "CAP_FSETID",        "CAP_IPC_LOCK",     "CAP_IPC_OWNER",       "CAP_KILL",             "CAP_LEASE",
        "CAP_LINUX_IMMUTABLE", "CAP_MAC_ADMIN",  "CAP_MAC_OVERRIDE",    "CAP_MKNOD",            "CAP_NET_ADMIN",
        "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_RAW",     "CAP_PERFMON",          "CAP_SETFCAP",
        "CAP_SETGID",        "CAP_SETPCAP",      "CAP_SETUID",          "CAP_SYS_ADMIN",        "CAP_SYS_BOOT",
        "CAP_SYS_CHROOT",    "CAP_SYS_MODULE",   "CAP_SYS_NICE",        "CAP_SYS_PACCT",        "CAP_SYS_PTRACE",
        "CAP_SYS_RAWIO",     "CAP_SYS_RESOURCE", "CAP_SYS_TIME",        "CAP_SYS_TTY_CONFIG",   "CAP_SYSLOG",
        "CAP_WAKE_ALARM"};
    return all;
}

bool flag(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::optional<int64_t> positive(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer() || found->get<int64_t>() < 1) return std::nullopt;
    return found->get<int64_t>();
}

std::vector<std::string> texts(const json& object, const char* key) {
    std::vector<std::string> list;
    if (auto found = object.find(key); found != object.end() && found->is_array())
        for (const auto& item : *found)
            if (item.is_string()) list.push_back(item.get<std::string>());
    return list;
}

int pathDepth(const std::string& path) {
    int depth = 0;
    bool inside = false;
    for (char c : path) {
        if (c != '/' && !inside) ++depth;
        inside = c != '/';
    }
    return depth;
}

}  // namespace

std::vector<std::string> DockerContainer::capabilities() const {
    auto host = hostConfig();
    if (flag(host, "Privileged")) return allCapabilities();
    std::set<std::string> set = {"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FSETID",  "CAP_FOWNER",           "CAP_MKNOD",
                                 "CAP_NET_RAW", "CAP_SETGID",     "CAP_SETUID",  "CAP_SETFCAP",          "CAP_SETPCAP",
                                 "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE"};
    auto normalised = [&](const char* key) {
        std::vector<std::string> names;
        for (auto name : texts(host, key)) {
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
            names.push_back(name.starts_with("CAP_") ? name : "CAP_" + name);
        }
        return names;
    };
    auto added = normalised("CapAdd");
    if (std::find(added.begin(), added.end(), "CAP_ALL") != added.end())
        set = {allCapabilities().begin(), allCapabilities().end()};
    else
        set.insert(added.begin(), added.end());
    auto dropped = normalised("CapDrop");
    if (std::find(dropped.begin(), dropped.end(), "CAP_ALL") != dropped.end())
        set.clear();
    else
        for (const auto& name : dropped) set.erase(name);
    return {set.begin(), set.end()};
}

void DockerContainer::applyNamespaceMode(const std::string& type, const std::optional<std::string>& mode, json& namespaces,
                                         const PidOf& pidOf) const {
    if (!mode) return;
    auto ofType = [&](const json& entry) { return entry.is_object() && entry.value("type", "") == type; };
    if (*mode == "host") {
        json kept = json::array();
        for (const auto& entry : namespaces)
            if (!ofType(entry)) kept.push_back(entry);
        namespaces = kept;
        return;
    }
    if (!mode->starts_with("container:")) return;
    std::string reference = mode->substr(10);
    if (reference.starts_with("/")) reference.erase(0, 1);
    auto other = m_engine.lookUpContainer(reference);
    if (!other || !pidOf) return;
    auto pid = pidOf(*other);
    if (!pid) return;
    for (auto& entry : namespaces)
        if (ofType(entry)) entry = {{"type", type}, {"path", "/proc/" + std::to_string(*pid) + "/ns/" + type}};
}

json DockerContainer::makeRuntimeSpec(const json& image, const RuntimeUser& user, const std::map<std::string, std::string>& resolvedSources,
                                      const NetworkPlan& plan, const std::vector<std::string>& linkEnvironment,
                                      const SeccompMaker& seccomp, const PidOf& pidOf) const {
    json host = hostConfig();
    bool privileged = flag(host, "Privileged");
    auto caps = capabilities();

    // Containers get as many open files as the VM allows, up to the usual 1048576: asking for more
    // than the hard limit fails every start.
    uint64_t nofile = 1048576;
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) nofile = std::min<uint64_t>(nofile, limit.rlim_max);
    json rlimits = json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", nofile}, {"soft", nofile}}});
    if (auto ulimits = host.find("Ulimits"); ulimits != host.end() && ulimits->is_array())
        for (const auto& entry : *ulimits) {
            if (!entry.is_object() || !entry.contains("Name") || !entry["Name"].is_string()) continue;
            std::string name = entry["Name"].get<std::string>();
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
            std::string type = "RLIMIT_" + name;
            json kept = json::array();
            for (const auto& existing : rlimits)
                if (existing["type"] != type) kept.push_back(existing);
            kept.push_back({{"type", type}, {"hard", entry.value("Hard", json(0))}, {"soft", entry.value("Soft", json(0))}});
            rlimits = kept;
        }

    std::vector<std::string> extra;
    if (tty()) extra.push_back("TERM=xterm");
    extra.insert(extra.end(), linkEnvironment.begin(), linkEnvironment.end());
    auto securityOptions = texts(host, "SecurityOpt");
    json process = {{"terminal", false},
                    {"user", {{"uid", user.uid}, {"gid", user.gid}, {"additionalGids", user.additionalGids}}},
                    {"args", processArguments(image)},
                    {"env", processEnvironment(image, extra)},
                    {"cwd", workingDirectory(image)},
                    {"capabilities", {{"bounding", caps}, {"effective", caps}, {"permitted", caps}}},
                    {"rlimits", rlimits},
                    {"noNewPrivileges", std::find(securityOptions.begin(), securityOptions.end(), "no-new-privileges") !=
                                            securityOptions.end()}};

    std::string ownerID = plan.mode == NetworkPlan::Mode::joined && plan.owner ? plan.owner->id() : m_id;
    std::string nameFiles = "/data/containers/" + ownerID;
    int64_t shm = positive(host, "ShmSize").value_or(67108864);
    const char* sysMode = privileged ? "rw" : "ro";
    json mounts = json::array({
        {{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}},
        {{"destination", "/dev"}, {"type", "tmpfs"}, {"source", "tmpfs"}, {"options", {"nosuid", "strictatime", "mode=755", "size=65536k"}}},
        {{"destination", "/dev/pts"},
         {"type", "devpts"},
         {"source", "devpts"},
         {"options", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}}},
        {{"destination", "/dev/shm"},
         {"type", "tmpfs"},
         {"source", "shm"},
         {"options", {"nosuid", "noexec", "nodev", "mode=1777", "size=" + std::to_string(shm)}}},
        {{"destination", "/dev/mqueue"}, {"type", "mqueue"}, {"source", "mqueue"}, {"options", {"nosuid", "noexec", "nodev"}}},
        {{"destination", "/sys"}, {"type", "sysfs"}, {"source", "sysfs"}, {"options", {"nosuid", "noexec", "nodev", sysMode}}},
        {{"destination", "/sys/fs/cgroup"},
         {"type", "cgroup"},
         {"source", "cgroup"},
         {"options", {"nosuid", "noexec", "nodev", "relatime", sysMode}}},
    });
    for (const char* name : {"hosts", "hostname", "resolv.conf"})
        mounts.push_back({{"destination", std::string("/etc/") + name},
                          {"type", "bind"},
                          {"source", nameFiles + "/" + name},
                          {"options", {"rbind", "rw"}}});
    if (flag(host, "Init"))
        mounts.push_back({{"destination", "/sbin/docker-init"}, {"type", "bind"}, {"source", "/sbin/tini-static"}, {"options", {"rbind", "ro"}}});
    auto own = makeMounts();
    std::vector<size_t> order(own.size());
    for (size_t index = 0; index < order.size(); ++index) order[index] = index;
    // Parents before children: fewer path components first, list order among equals.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pathDepth(own[a].target) < pathDepth(own[b].target); });
    for (size_t index : order) {
        const auto& mount = own[index];
        if (mount.kind == "tmpfs") {
            json options = mount.options;
            if (mount.readOnly) options.push_back("ro");
            mounts.push_back({{"destination", mount.target}, {"type", "tmpfs"}, {"source", "tmpfs"}, {"options", options}});
        } else {
            auto resolved = resolvedSources.find(mount.target);
            mounts.push_back({{"destination", mount.target},
                              {"type", "bind"},
                              {"source", resolved != resolvedSources.end() ? resolved->second : mount.source},
                              {"options", {"rbind", mount.readOnly ? "ro" : "rw"}}});
        }
    }

    json namespaces = json::array({{{"type", "pid"}}, {{"type", "ipc"}}, {{"type", "uts"}}, {{"type", "mount"}}, {{"type", "cgroup"}}});
    auto modeOf = [&](const char* key) -> std::optional<std::string> {
        auto found = host.find(key);
        return found != host.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
    };
    applyNamespaceMode("pid", modeOf("PidMode"), namespaces, pidOf);
    applyNamespaceMode("ipc", modeOf("IpcMode"), namespaces, pidOf);
    if (plan.mode == NetworkPlan::Mode::own && plan.namespaceName)
        namespaces.push_back({{"type", "network"}, {"path", "/run/netns/" + *plan.namespaceName}});
    if (plan.mode == NetworkPlan::Mode::joined && plan.owner)
        if (auto run = plan.owner->runName()) namespaces.push_back({{"type", "network"}, {"path", "/run/netns/" + *run}});

    json resources = {{"devices", json::array({{{"allow", privileged}, {"access", "rwm"}}})}};
    if (auto memory = positive(host, "Memory")) resources["memory"] = {{"limit", *memory}};
    json cpu = json::object();
    if (auto shares = positive(host, "CpuShares")) cpu["shares"] = *shares;
    if (auto nano = positive(host, "NanoCpus")) {
        cpu["quota"] = *nano / 10000;
        cpu["period"] = 100000;
    } else if (auto quota = positive(host, "CpuQuota")) {
        cpu["quota"] = *quota;
        auto period = host.find("CpuPeriod");
        cpu["period"] = period != host.end() && period->is_number_integer() ? *period : json(100000);
    }
    if (!cpu.empty()) resources["cpu"] = cpu;
    if (auto pids = positive(host, "PidsLimit")) resources["pids"] = {{"limit", *pids}};

    json sysctl = json::object();
    if (auto given = host.find("Sysctls"); given != host.end() && given->is_object())
        for (const auto& [key, value] : given->items())
            if (value.is_string()) sysctl[key] = value;
    if (plan.mode == NetworkPlan::Mode::own) {
        if (!sysctl.contains("net.ipv4.ip_unprivileged_port_start")) sysctl["net.ipv4.ip_unprivileged_port_start"] = "0";
        if (!sysctl.contains("net.ipv4.ping_group_range")) sysctl["net.ipv4.ping_group_range"] = "0 2147483647";
    }
    if (auto domain = m_config.find("Domainname"); domain != m_config.end() && domain->is_string() && !domain->get<std::string>().empty() &&
                                                   !sysctl.contains("kernel.domainname"))
        sysctl["kernel.domainname"] = *domain;

    json linuxSection = {{"namespaces", namespaces},
                  {"resources", resources},
                  {"cgroupsPath", "/brisel/" + m_id},
                  {"maskedPaths", privileged ? json::array()
                                             : json({"/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
                                                     "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/sys/firmware",
                                                     "/proc/scsi"})},
                  {"readonlyPaths", privileged ? json::array()
                                               : json({"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"})}};
    if (!sysctl.empty()) linuxSection["sysctl"] = sysctl;
    if (seccomp)
        if (auto profile = seccomp(securityOptions, privileged, caps)) linuxSection["seccomp"] = *profile;

    std::string hostname = plan.mode == NetworkPlan::Mode::joined && plan.owner ? plan.owner->hostname() : this->hostname();
    return {{"ociVersion", "1.0.0"},
            {"process", process},
            {"root", {{"path", "/data/containers/" + m_id + "/rootfs"}, {"readonly", flag(host, "ReadonlyRootfs")}}},
            {"hostname", hostname},
            {"mounts", mounts},
            {"linux", linuxSection},
            {"annotations", {{"org.brisel.container", m_id}}}};
}

}  // namespace brisel::containers
