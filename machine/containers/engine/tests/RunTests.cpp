// Containers that run: the docker client against the engine, whose VM is the namespace machine booted
// from the real root disk, with images pulled from Debian's registry on loopback.
#include "machine/containers/engine/tests/EngineHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::LoopbackRegistry;
using testing::run;
using testing::ScratchFolder;

struct RunTest : ::testing::Test {
    ScratchFolder scratch{"run"};
    std::unique_ptr<LoopbackRegistry> registry;
    std::unique_ptr<EngineProcess> engine;
    std::string image;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running containers needs root (the VM's namespaces, loop devices, mounts)";
        if (std::string(BRISEL_CONTAINERVM_ROOT_DISK).empty() || !fs::exists(BRISEL_STATIC_BUSYBOX_PATH))
            GTEST_SKIP() << "no VM root disk or static BusyBox (scripts/setup unpacks it)";
        if (run("command -v docker-registry").status != 0) GTEST_SKIP() << "docker-registry isn't installed (scripts/setup)";
        // The VM's files: the root disk this build made (the kernel file is the real machine's alone).
        fs::path vm = scratch.path / "vm";
        fs::create_directories(vm);
        std::ofstream(vm / "Image") << "";
        fs::create_symlink(BRISEL_CONTAINERVM_ROOT_DISK, vm / "root.ext4");
        ::setenv("BRISEL_CONTAINERS_VM", vm.c_str(), 1);
        registry = std::make_unique<LoopbackRegistry>(scratch.path / "registry");
        ASSERT_TRUE(registry->running());
        ASSERT_FALSE(registry->push("t/bb", "latest", false).empty());
        engine = std::make_unique<EngineProcess>(scratch.path / "engine", scratch.path / "docker.sock");
        ASSERT_TRUE(engine->answering()) << engine->log();
        image = registry->host() + "/t/bb";
        auto pulled = run(engine->docker("pull -q " + image));
        ASSERT_EQ(pulled.status, 0) << pulled.output;
    }
    void TearDown() override {
        engine.reset();
        registry.reset();
        ::unsetenv("BRISEL_CONTAINERS_VM");
    }
    std::string docker(const std::string& arguments) const { return engine->docker(arguments); }
};

TEST_F(RunTest, RunsAndRemovesAContainer) {
    auto hi = run(docker("run --rm " + image + " echo hi"));
    EXPECT_EQ(hi.status, 0) << hi.output << engine->log();
    EXPECT_EQ(hi.output, "hi\n");
    EXPECT_EQ(run(docker("ps -aq")).output, "") << "--rm removed it";

    // The exit status comes back as the client's own; both streams arrive.
    auto three = run(docker("run --rm " + image + " sh -c 'echo out; echo err >&2; exit 3'"));
    EXPECT_EQ(three.status, 3) << three.output;
    EXPECT_NE(three.output.find("out\n"), std::string::npos) << three.output;
    EXPECT_NE(three.output.find("err\n"), std::string::npos) << three.output;

    // The process is the first of its own namespaces, in the image's root, with its host name.
    auto inside = run(docker("run --rm --hostname box " + image + " sh -c 'echo $$; hostname; cat /etc/brisel-fixture; echo; ls /'"));
    EXPECT_EQ(inside.status, 0) << inside.output;
    EXPECT_EQ(inside.output.substr(0, inside.output.find("\nbin")), "1\nbox\namd64") << inside.output;
}

TEST_F(RunTest, UsersAndMissingPrograms) {
    auto user = run(docker("run --rm -u 1000:1000 " + image + " id"));
    EXPECT_EQ(user.status, 0) << user.output;
    EXPECT_EQ(user.output.rfind("uid=1000(user) gid=1000(user)", 0), 0u) << user.output;
    auto named = run(docker("run --rm -u user " + image + " id -G"));
    EXPECT_EQ(named.output, "1000 50\n") << "the user's groups come from the image's group file: " << named.output;
    auto nobody = run(docker("run --rm -u nouser " + image + " id"));
    EXPECT_NE(nobody.status, 0);
    EXPECT_NE(nobody.output.find("unable to find user nouser: no matching entries in passwd file"), std::string::npos) << nobody.output;
    auto missing = run(docker("run --rm " + image + " nothere"));
    EXPECT_EQ(missing.status, 127) << missing.output;
    EXPECT_NE(missing.output.find("exec: \"nothere\": executable file not found in $PATH"), std::string::npos) << missing.output;
}

TEST_F(RunTest, DetachedLogsStopAndKill) {
    auto started = run(docker("run -d --name worker " + image + " sh -c 'echo begun; echo oops >&2; exec sleep 300'"));
    ASSERT_EQ(started.status, 0) << started.output << engine->log();
    auto ps = run(docker("ps --format '{{.Names}} {{.Status}}'"));
    EXPECT_EQ(ps.output.rfind("worker Up", 0), 0u) << ps.output;
    EXPECT_EQ(run(docker("inspect -f '{{.State.Running}} {{.State.Pid}}' worker")).output.rfind("true ", 0), 0u);
    // The output reaches the log before the client looks (the process printed before it slept).
    for (int attempt = 0; attempt < 100 && run(docker("logs worker")).output.find("oops") == std::string::npos; ++attempt)
        ::usleep(50000);
    auto logs = run(docker("logs worker"));
    EXPECT_NE(logs.output.find("begun\n"), std::string::npos) << logs.output;
    EXPECT_NE(logs.output.find("oops\n"), std::string::npos) << logs.output;
    // sleep as the first process of its namespace ignores TERM: the stop ends with KILL.
    auto stopped = run(docker("stop -t 1 worker"));
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_EQ(run(docker("inspect -f '{{.State.Status}} {{.State.ExitCode}}' worker")).output, "exited 137\n");
    EXPECT_EQ(run(docker("stop worker")).status, 0) << "stopping a stopped container is no error";

    ASSERT_EQ(run(docker("start worker")).status, 0);
    EXPECT_EQ(run(docker("kill worker")).status, 0);
    EXPECT_EQ(run(docker("wait worker")).output, "137\n");
    auto refused = run(docker("kill worker"));
    EXPECT_NE(refused.output.find("is not running"), std::string::npos) << refused.output;

    ASSERT_EQ(run(docker("start worker")).status, 0);
    EXPECT_EQ(run(docker("rm worker")).status, 1) << "a running container needs force";
    auto forced = run(docker("rm -f worker"));
    EXPECT_EQ(forced.status, 0) << forced.output;
    EXPECT_EQ(run(docker("ps -aq")).output, "");
}

}  // namespace
}  // namespace brisel::containers
