// The container VM's machine booted from the real root disk: the agent as PID 1 in the machine's
// namespaces, its disks, shares and ports, and a container run inside it.
#include "guest/linux/containervm/tests/BusyboxRoot.h"
#include "machine/containers/images/UnpackScript.h"
#include "platform/virtualization/NamespaceMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using brisel::virtualization::NamespaceMachine;
using brisel::virtualization::NamespaceMachineError;
namespace fs = std::filesystem;

namespace {

int connectTo(const fs::path& path) {
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// One agent command and everything it answers until it hangs up.
std::string ask(const fs::path& socket, const std::string& line, const std::string& body = "") {
    int descriptor = connectTo(socket);
    if (descriptor < 0) return "(no connection)";
    std::string request = line + "\n" + body;
    (void)!::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(descriptor, SHUT_WR);
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(descriptor, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(got));
    ::close(descriptor);
    return answer;
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the machine needs root (namespaces, loop devices, mounts)";
        if (std::string(BRISEL_CONTAINERVM_ROOT_DISK).empty())
            GTEST_SKIP() << "no VM root disk was built (scripts/setup unpacks the static BusyBox it needs)";
        std::random_device random;
        folder = fs::temp_directory_path() / ("brisel-machine-" + std::to_string(random()));
        fs::create_directories(folder / "share");
        std::ofstream(folder / "share/note") << "from the host\n";
        int data = ::open((folder / "data.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(::ftruncate(data, off_t(1) << 30), 0);
        ::close(data);
        configuration.rootDisk = BRISEL_CONTAINERVM_ROOT_DISK;
        configuration.dataDisk = folder / "data.img";
        configuration.sharedFolders = {folder / "share"};
        configuration.portFolder = folder / "ports";
        configuration.consoleLog = folder / "console.log";
        configuration.init = {"/sbin/vagent", "--listen", "/run/vsock/1024.sock"};
        configuration.hostname = "containers";
    }
    void TearDown() override {
        if (folder.empty()) return;
        std::error_code error;
        fs::remove_all(folder, error);
    }
    // Boots and waits for the agent's socket to answer.
    void boot(NamespaceMachine& machine) {
        machine.start();
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (ask(machine.portPath(1024), "PING") == "PONG\n") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the agent never answered; console: "
               << containervm::testing::commandOutput("cat '" + configuration.consoleLog.string() + "'");
    }

    fs::path folder;
    NamespaceMachine::Configuration configuration;
};

TEST_F(MachineTest, BootsTheAgentAsInitWithItsDisksAndShares) {
    std::atomic<int> exits{0};
    {
        NamespaceMachine machine(configuration);
        machine.onExit = [&](int) { ++exits; };
        boot(machine);
        std::string answer = ask(machine.portPath(1024), "SH tr '\\0' ' ' </proc/1/cmdline; echo; hostname; "
                                                          "awk '$2 == \"/data\" || $2 == \"/sys/fs/cgroup\" {print $2, $3}' /proc/mounts; "
                                                          "cat " + (folder / "share/note").string() + "; touch /etc/written; "
                                                          "echo kept > /data/kept; ls /work 2>&1 | head -1; ip -o link | wc -l");
        EXPECT_EQ(answer, "/sbin/vagent --listen /run/vsock/1024.sock \ncontainers\n/data ext4\n/sys/fs/cgroup cgroup2\n"
                          "from the host\nls: /work: No such file or directory\n1\n\n#EXIT 0");
        machine.stop(std::chrono::milliseconds(5000));
        EXPECT_FALSE(machine.isRunning());
        EXPECT_EQ(exits, 1);

        // The data disk keeps what was written; the root disk's layer starts afresh.
        boot(machine);
        EXPECT_EQ(ask(machine.portPath(1024), "SH cat /data/kept; ls /etc/written 2>&1"),
                  "kept\nls: /etc/written: No such file or directory\n\n#EXIT 1");
    }
    EXPECT_EQ(exits, 2);
    // Nothing of the machine stays on the host: its mounts went with its namespace, its loop devices
    // clear themselves once the namespace's last mount is gone (the kernel does that shortly after).
    std::string leftover;
    for (int attempt = 0; attempt < 200; ++attempt) {
        leftover = containervm::testing::commandOutput("(cat /proc/self/mountinfo; losetup -a) | grep -F '" + folder.string() + "'");
        if (leftover.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(leftover, "") << "the host's mounts and loop devices are as they were";
}

TEST_F(MachineTest, RunsAContainerInside) {
    NamespaceMachine machine(configuration);
    boot(machine);
    // A bundle in the VM: the VM's own static BusyBox as the container's root.
    EXPECT_EQ(ask(machine.portPath(1024), "SH mkdir -p /data/b/rootfs/bin && cp /bin/busybox.static /data/b/rootfs/bin/busybox && "
                                          "for a in sh echo cat hostname; do ln -s busybox /data/b/rootfs/bin/$a; done"),
              "\n#EXIT 0");
    auto configurationJSON = containervm::testing::shellConfiguration("echo hi from $(hostname) as $$; cat /sys/fs/cgroup/cgroup.procs");
    configurationJSON["linux"]["cgroupsPath"] = "/brisel/c1";
    configurationJSON["linux"]["namespaces"].push_back({{"type", "cgroup"}});
    configurationJSON["mounts"].push_back({{"destination", "/sys/fs/cgroup"}, {"type", "cgroup"}, {"source", "cgroup"}, {"options", {"ro"}}});
    configurationJSON["mounts"][3]["type"] = "sysfs";
    EXPECT_EQ(ask(machine.portPath(1024), "WRITE /data/b/config.json", configurationJSON.dump()), "\n#EXIT 0");
    std::string frames = ask(machine.portPath(1024), "RUN c1 /data/b");
    // Frames: started (kind 4), output (kind 1), exited (kind 3, status 0).
    ASSERT_GE(frames.size(), 9u) << frames;
    ASSERT_EQ(frames[0], 4) << frames;
    EXPECT_EQ(frames[0], 4);
    EXPECT_NE(frames.find("hi from box as 1\n"), std::string::npos) << frames;
    EXPECT_NE(frames.find(std::string("\x01\x00\x00\x00\x02" "1\n", 7)), std::string::npos) << "alone in its cgroup: " << frames;
    EXPECT_EQ(frames.substr(frames.size() - 9), std::string("\x03\x00\x00\x00\x04\x00\x00\x00\x00", 9));
    EXPECT_EQ(ask(machine.portPath(1024), "SH test -e /sys/fs/cgroup/brisel/c1 || echo gone"), "gone\n\n#EXIT 0") << "the container's cgroup went with it";
}

TEST_F(MachineTest, ABrokenRootDiskFailsTheStartWithItsStep) {
    std::ofstream(folder / "blank.img") << std::string(1 << 20, '\0');
    configuration.rootDisk = folder / "blank.img";
    NamespaceMachine machine(configuration);
    try {
        machine.start();
        FAIL() << "started";
    } catch (const NamespaceMachineError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("The Linux machine failed mounting its root disk: ", 0), 0u) << error.what();
    }
    EXPECT_FALSE(machine.isRunning());
}

}  // namespace

namespace {

TEST_F(MachineTest, LayersUnpackWithWhiteoutsAndStayInsideTheRoot) {
    fs::path layers = folder / "share";
    fs::path outside = folder / "outside";
    auto tarOf = [&](const std::string& name, const std::string& setup) {
        fs::path tree = folder / ("tree-" + name);
        fs::create_directories(tree);
        std::string script = "cd '" + tree.string() + "' && " + setup + " && tar --numeric-owner -cf '" + (layers / (name + ".tar")).string() +
                             "' $(ls -A)";
        EXPECT_EQ(std::system(script.c_str()), 0) << script;
        return "cat " + brisel::containers::shellQuoted((layers / (name + ".tar")).string());
    };
    std::vector<std::string> commands = {
        tarOf("0", "mkdir -p etc var/cache/old bin d && echo root > etc/passwd && echo x > var/cache/old/f && echo file > bin/thing && "
                   "echo keep > etc/hosts && echo gz > d/z"),
        tarOf("1", "mkdir -p etc var/cache bin/thing && touch etc/.wh.passwd var/cache/.wh..wh..opq && echo new > var/cache/b && "
                   "echo inside > bin/thing/f && ln -s " + outside.string() + " escape && mkdir d && chown 4000000:4000001 d"),
        tarOf("2", "mkdir escape && echo caught > escape/pwned && echo new > d"),
    };
    // The top layer's "d" is a file where a lower layer had a folder: it replaces the whole folder.
    std::string script = brisel::containers::makeUnpackScript("/data/images/test", commands);
    NamespaceMachine machine(configuration);
    boot(machine);
    ASSERT_EQ(ask(machine.portPath(1024), "WRITE /data/unpack.sh", script), "\n#EXIT 0");
    std::string answer = ask(machine.portPath(1024), "SH sh /data/unpack.sh");
    EXPECT_NE(answer.find("#EXIT 0"), std::string::npos) << answer;
    std::string listing = ask(machine.portPath(1024), "SH cd /data/images/test && ls -A . && cd rootfs && find . | sort && cat d var/cache/b && "
                                                      "stat -c '%u:%g' . && ls -ld escape");
    EXPECT_NE(listing.find(".complete\nrootfs\n"), std::string::npos) << listing;
    for (const char* present : {"./etc/hosts\n", "./var/cache/b\n", "./bin/thing/f\n", "./d\n"})
        EXPECT_NE(listing.find(present), std::string::npos) << present << " in " << listing;
    for (const char* gone : {"./etc/passwd\n", "./var/cache/old", ".wh.", "./d/z", "list\n", "rootfs.log"})
        EXPECT_EQ(listing.find(gone), std::string::npos) << gone << " in " << listing;
    EXPECT_NE(listing.find("new\nnew\n"), std::string::npos) << listing;
    EXPECT_FALSE(fs::exists(outside)) << "a link in a layer can't lead out of the root";
    // Running again starts from scratch.
    answer = ask(machine.portPath(1024), "SH touch /data/images/test/rootfs/stray; sh /data/unpack.sh");
    EXPECT_NE(answer.find("#EXIT 0"), std::string::npos) << answer;
    EXPECT_EQ(ask(machine.portPath(1024), "SH ls /data/images/test/rootfs/stray 2>/dev/null"), "\n#EXIT 1");
}

}  // namespace
