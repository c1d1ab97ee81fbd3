#include "guest/linux/containervm/ContainerRuntime.h"
#include "guest/linux/containervm/tests/BusyboxRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using containervm::ContainerRuntime;
using containervm::RuntimeError;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string readAll(int descriptor) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
    return text;
}

// A root file system with the host's busybox and the libraries it loads, and a bundle around it.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running containers needs root (namespaces, mounts, cgroups)";
        if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox is missing";
        std::random_device random;
        name = "rt" + std::to_string(random());
        folder = fs::temp_directory_path() / ("brisel-runtime-" + name);
        rootfs = folder / "bundle/rootfs";
        containervm::testing::makeBusyboxRoot(rootfs);
        runtime = std::make_unique<ContainerRuntime>(folder / "state");
        configuration = containervm::testing::shellConfiguration("echo hi");
    }
    void TearDown() override {
        if (folder.empty()) return;
        runtime.reset();
        std::error_code error;
        fs::remove_all(folder, error);
    }

    struct Result {
        std::string output, errors;
        int status = -1;
    };
    // Runs the bundle and collects the process's output and exit status.
    Result runBundle(const std::string& id = "") {
        std::ofstream(folder / "bundle/config.json") << configuration.dump();
        int output[2], errors[2], input[2];
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errors, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ::close(input[1]);
        Result result;
        pid_t pid;
        try {
            pid = runtime->run(id.empty() ? name : id, folder / "bundle", {input[0], output[1], errors[1], false});
        } catch (...) {
            for (int descriptor : {output[0], output[1], errors[0], errors[1], input[0]}) ::close(descriptor);
            throw;
        }
        for (int descriptor : {output[1], errors[1], input[0]}) ::close(descriptor);
        std::thread errorReader([&] { result.errors = readAll(errors[0]); });
        result.output = readAll(output[0]);
        errorReader.join();
        ::close(output[0]);
        ::close(errors[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        runtime->remove(id.empty() ? name : id);
        return result;
    }
    void command(const std::string& script) { configuration["process"]["args"] = {"/bin/sh", "-c", script}; }

    std::string name;
    fs::path folder, rootfs;
    std::unique_ptr<ContainerRuntime> runtime;
    json configuration;
};

TEST_F(RuntimeTest, RunsTheProgramInItsOwnNamespacesOverTheRoot) {
    command("echo hi; echo $$; hostname; ls /; cat /proc/1/cmdline | tr '\\0' ' '; echo; ps -o pid | wc -l; "
            "ls /dev/null /dev/zero /dev/urandom /dev/ptmx; cat /proc/kcore | wc -c; "
            "grep -E ' /(proc/sys|sys) ' /proc/mounts | cut -d' ' -f4 | cut -c1-2");
    Result result = runBundle();
    EXPECT_EQ(result.status, 0) << result.errors;
    std::istringstream lines(result.output);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "hi");
    std::getline(lines, line);
    EXPECT_EQ(line, "1") << "the program is the first process of its PID namespace";
    std::getline(lines, line);
    EXPECT_EQ(line, "box");
    EXPECT_NE(result.output.find("bin\ndev\netc\nlib"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("work\n"), std::string::npos) << "the host's root stays out of sight";
    EXPECT_NE(result.output.find("/bin/sh -c echo hi"), std::string::npos);
    EXPECT_NE(result.output.find("/dev/ptmx"), std::string::npos);
    EXPECT_NE(result.output.find(" \n4\n"), std::string::npos) << "ps sees the shell, itself and wc, nothing of the host";
    EXPECT_NE(result.output.find("\n0\nro\nro\n"), std::string::npos) << "kcore masked, /proc/sys and /sys read-only: " << result.output;
}

TEST_F(RuntimeTest, ExitStatusesAndFailedStarts) {
    command("exit 3");
    EXPECT_EQ(runBundle().status, 3);
    // The first process of a PID namespace ignores signals it has no handler for, even its own.
    command("kill -TERM $$; exit 4");
    EXPECT_EQ(runBundle().status, 4);

    struct Case {
        const char* what;
        std::function<void(json&)> change;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"missing program", [](json& c) { c["process"]["args"] = {"nothere"}; }, 127,
         "exec: \"nothere\": executable file not found in $PATH"},
        {"program that can't run", [](json& c) { c["process"]["args"] = {"/etc/passwd"}; }, 126, "exec: \"/etc/passwd\": "},
        {"unknown capability", [](json& c) { c["process"]["capabilities"] = {{"bounding", {"CAP_NOPE"}}}; }, 125,
         "Unknown capability CAP_NOPE."},
        {"bind of a missing source",
         [](json& c) { c["mounts"].push_back({{"destination", "/x"}, {"type", "bind"}, {"source", "/nonexistent/folder"}, {"options", {"rbind"}}}); },
         125, "Mounting /x failed: No such file or directory"},
        {"user namespace", [](json& c) { c["linux"]["namespaces"].push_back({{"type", "user"}}); }, 125,
         "The runtime doesn't run containers in user namespaces."},
        {"no program", [](json& c) { c["process"]["args"] = json::array(); }, 125, "The container's process has no program to run."},
    };
    json original = configuration;
    for (const auto& each : cases) {
        configuration = original;
        each.change(configuration);
        try {
            runBundle();
            ADD_FAILURE() << each.what << ": started";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.status, each.status) << each.what;
            EXPECT_EQ(std::string(error.what()).rfind(each.message, 0), 0u) << each.what << ": " << error.what();
        }
        EXPECT_FALSE(runtime->pidOf(name)) << each.what;
    }
}

TEST_F(RuntimeTest, UserGroupsCapabilitiesAndLimits) {
    configuration["process"]["user"] = {{"uid", 1000}, {"gid", 1000}, {"additionalGids", {20, 30}}};
    configuration["process"]["cwd"] = "/home/work";
    configuration["process"]["rlimits"] = {{{"type", "RLIMIT_NOFILE"}, {"soft", 512}, {"hard", 1024}}};
    configuration["process"]["capabilities"] = {{"bounding", {"CAP_CHOWN", "CAP_KILL"}},
                                                {"effective", {"CAP_KILL"}},
                                                {"permitted", {"CAP_KILL"}},
                                                {"inheritable", {"CAP_KILL"}},
                                                {"ambient", {"CAP_KILL"}}};
    configuration["process"]["noNewPrivileges"] = true;
    command("id -u; id -g; id -G; pwd; ulimit -n; grep -E '^(CapBnd|CapEff|NoNewPrivs)' /proc/self/status");
    Result result = runBundle();
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output,
              "1000\n1000\n1000 20 30\n/home/work\n512\nCapEff:\t0000000000000020\nCapBnd:\t0000000000000021\nNoNewPrivs:\t1\n");
}

TEST_F(RuntimeTest, MountPointsStayInsideTheRoot) {
    // A link in the image that points out of the root: mounts through it land inside the root.
    fs::path outside = folder / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, rootfs / "escape");
    fs::create_directories(rootfs / outside.relative_path());
    fs::create_symlink("../../../../../../" + outside.relative_path().string(), rootfs / "climb");
    configuration["mounts"].push_back({{"destination", "/escape/a"}, {"type", "tmpfs"}, {"source", "tmpfs"}});
    configuration["mounts"].push_back({{"destination", "/climb/b"}, {"type", "tmpfs"}, {"source", "tmpfs"}});
    configuration["mounts"].push_back({{"destination", "/../../c"}, {"type", "tmpfs"}, {"source", "tmpfs"}});
    configuration["root"]["readonly"] = true;
    command("grep -c ' /" + outside.relative_path().string() + "/' /proc/mounts; touch /x 2>&1 | grep -c Read-only; ls -d /c");
    Result result = runBundle();
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, "2\n1\n/c\n") << "both mounts under the root's own copy of the link's target";
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing made outside the root";
    EXPECT_FALSE(fs::exists(folder / "c"));
}

TEST_F(RuntimeTest, ExecJoinsTheRunningContainer) {
    command("echo started; exec sleep 100");
    std::ofstream(folder / "bundle/config.json") << configuration.dump();
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = runtime->run(name, folder / "bundle", {null, output[1], null, false});
    ::close(output[1]);
    char buffer[8];
    ASSERT_EQ(::read(output[0], buffer, 8), 8);
    EXPECT_EQ(runtime->pidOf(name), pid);
    EXPECT_EQ(runtime->status(name), "running");

    json process = configuration["process"];
    process["args"] = {"/bin/sh", "-c", "echo $$; hostname; cat /proc/1/cmdline | tr '\\0' ' '; echo; pwd"};
    process["cwd"] = "/etc";
    std::ofstream(folder / "process.json") << process.dump();
    int execOutput[2];
    ASSERT_EQ(::pipe2(execOutput, O_CLOEXEC), 0);
    pid_t exec = runtime->exec(name, folder / "process.json", {null, execOutput[1], null, false});
    ::close(execOutput[1]);
    std::string text = readAll(execOutput[0]);
    ::close(execOutput[0]);
    int status;
    ::waitpid(exec, &status, 0);
    EXPECT_EQ(text.substr(text.find('\n')), "\nbox\nsleep 100 \n/etc\n");
    EXPECT_NE(text.substr(0, text.find('\n')), "1");

    EXPECT_THROW(runtime->run(name, folder / "bundle", {null, null, null, false}), RuntimeError) << "one run per id";
    EXPECT_TRUE(runtime->kill(name, SIGKILL));
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(runtime->pidOf(name));
    EXPECT_EQ(runtime->status(name), "stopped");
    EXPECT_THROW(runtime->exec(name, folder / "process.json", {null, null, null, false}), RuntimeError);
    EXPECT_FALSE(runtime->kill(name, SIGKILL)) << "no signal once it's gone";
    runtime->remove(name);
    EXPECT_FALSE(runtime->status(name));
    ::close(output[0]);
    ::close(null);
}

TEST_F(RuntimeTest, ARecordNamesOneProcessNeverALaterOneWithItsNumber) {
    // A record whose start time isn't the process's: the number was reused.
    fs::create_directories(folder / "state");
    std::ofstream(folder / "state" / name) << ::getpid() << " 1\n\n";
    EXPECT_FALSE(runtime->pidOf(name));
    EXPECT_FALSE(runtime->kill(name, 0));
    EXPECT_FALSE(runtime->pidOf("../" + name)) << "ids never name paths";
}

TEST_F(RuntimeTest, CgroupsLimitFreezeAndGo) {
    auto cgroupRoot = containervm::testing::commandOutput("awk '$9 == \"cgroup2\" {print $5; exit}' /proc/self/mountinfo");
    if (cgroupRoot.empty()) GTEST_SKIP() << "no cgroup2 hierarchy is mounted";
    cgroupRoot.pop_back();
    configuration["linux"]["cgroupsPath"] = "/brisel-tests/" + name;
    configuration["linux"]["namespaces"].push_back({{"type", "cgroup"}});
    command("cat /proc/self/cgroup | grep '^0::'; echo ready; exec sleep 100");
    std::ofstream(folder / "bundle/config.json") << configuration.dump();
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = runtime->run(name, folder / "bundle", {null, output[1], null, false});
    ::close(output[1]);
    std::string seen;
    char buffer[64];
    while (seen.find("ready") == std::string::npos) {
        ssize_t got = ::read(output[0], buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        seen.append(buffer, size_t(got));
    }
    EXPECT_EQ(seen, "0::/\nready\n") << "the cgroup namespace is rooted at the container's cgroup";
    fs::path cgroup = fs::path(cgroupRoot) / "brisel-tests" / name;
    std::ifstream procs(cgroup / "cgroup.procs");
    pid_t member = 0;
    procs >> member;
    EXPECT_EQ(member, pid);
    runtime->pause(name);
    EXPECT_EQ(runtime->status(name), "paused");
    runtime->resume(name);
    EXPECT_EQ(runtime->status(name), "running");
    runtime->remove(name);
    int status;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(cgroup)) << "the cgroup goes with the container";
    ::rmdir((fs::path(cgroupRoot) / "brisel-tests").c_str());
    ::close(output[0]);
    ::close(null);
}

}  // namespace
