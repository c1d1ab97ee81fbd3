#pragma once
// Test fixture: a container root file system made of the host's busybox, its applets and the
// libraries it loads, and a runtime configuration that runs a shell script over it.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace containervm::testing {

inline std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while (pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    if (pipe) ::pclose(pipe);
    return output;
}

inline void makeBusyboxRoot(const std::filesystem::path& rootfs) {
    namespace fs = std::filesystem;
    fs::create_directories(rootfs / "bin");
    fs::create_directories(rootfs / "etc");
    fs::copy_file("/bin/busybox", rootfs / "bin/busybox", fs::copy_options::overwrite_existing);
    std::istringstream libraries(commandOutput("ldd /bin/busybox"));
    std::string line;
    while (std::getline(libraries, line)) {
        auto start = line.find('/');
        if (start == std::string::npos) continue;
        fs::path path = line.substr(start, line.find(' ', start) - start);
        fs::create_directories(rootfs / path.relative_path().parent_path());
        fs::copy_file(fs::canonical(path), rootfs / path.relative_path(), fs::copy_options::overwrite_existing);
    }
    std::istringstream applets(commandOutput("/bin/busybox --list"));
    std::string applet;
    while (std::getline(applets, applet))
        if (!applet.empty() && applet != "busybox" && !fs::exists(fs::symlink_status(rootfs / "bin" / applet)))
            fs::create_symlink("busybox", rootfs / "bin" / applet);
    std::ofstream(rootfs / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
}

// The configuration the container VM's runtime takes, running `script` with /bin/sh.
inline nlohmann::json shellConfiguration(const std::string& script) {
    return {
        {"ociVersion", "1.0.2"},
        {"process",
         {{"terminal", false},
          {"user", {{"uid", 0}, {"gid", 0}}},
          {"args", {"/bin/sh", "-c", script}},
          {"env", {"PATH=/bin"}},
          {"cwd", "/"}}},
        {"root", {{"path", "rootfs"}, {"readonly", false}}},
        {"hostname", "box"},
        {"mounts",
         {{{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}},
          {{"destination", "/dev"}, {"type", "tmpfs"}, {"source", "tmpfs"}, {"options", {"nosuid", "mode=755"}}},
          {{"destination", "/dev/pts"},
           {"type", "devpts"},
           {"source", "devpts"},
           {"options", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620"}}},
          {{"destination", "/sys"}, {"type", "sysfs"}, {"source", "sysfs"}, {"options", {"nosuid", "noexec", "nodev", "ro"}}}}},
        {"linux",
         {{"namespaces", {{{"type", "pid"}}, {{"type", "ipc"}}, {{"type", "uts"}}, {{"type", "mount"}}, {{"type", "network"}}}},
          {"maskedPaths", {"/proc/kcore"}},
          {"readonlyPaths", {"/proc/sys"}}}},
    };
}

}  // namespace containervm::testing
