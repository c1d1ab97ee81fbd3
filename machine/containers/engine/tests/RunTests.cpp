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

    // The client's input reaches the process, and its end ends the process's input.
    auto piped = run("printf 'one\\ntwo\\n' | " + docker("run --rm -i " + image + " sh -c 'cat; echo done'"));
    EXPECT_EQ(piped.status, 0) << piped.output;
    EXPECT_EQ(piped.output, "one\ntwo\ndone\n");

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
    auto top = run(docker("top worker"));
    EXPECT_EQ(top.status, 0) << top.output;
    EXPECT_NE(top.output.find("root"), std::string::npos) << top.output;
    EXPECT_NE(top.output.find("sleep 300\n"), std::string::npos) << top.output;
    // sleep as the first process of its namespace ignores TERM: the stop ends with KILL.
    auto stopped = run(docker("stop -t 1 worker"));
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_EQ(run(docker("inspect -f '{{.State.Status}} {{.State.ExitCode}}' worker")).output, "exited 137\n");
    EXPECT_EQ(run(docker("stop worker")).status, 0) << "stopping a stopped container is no error";
    EXPECT_NE(run(docker("top worker")).output.find("is not running"), std::string::npos);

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


TEST_F(RunTest, ExecsPauseAndResume) {
    ASSERT_EQ(run(docker("run -d --name box " + image + " sleep 300")).status, 0);
    struct Case {
        std::string arguments;
        int status;
        std::string output;  // the start of it
    };
    const Case cases[] = {
        {"box id -u", 0, "0\n"},
        {"-u 1000:1000 box id", 0, "uid=1000(user) gid=1000(user)"},
        {"-u nouser box id", 126, "unable to find user nouser: no matching entries in passwd file"},
        {"box sh -c 'exit 7'", 7, ""},
        {"box nothere", 127, "exec: \"nothere\": executable file not found in $PATH"},
        {"-e A=1 -w /etc box sh -c 'echo $A; pwd; cat /proc/1/cmdline | tr \"\\0\" \" \"'", 0, "1\n/etc\nsleep 300 "},
    };
    for (const auto& each : cases) {
        auto result = run(docker("exec " + each.arguments));
        EXPECT_EQ(result.status, each.status) << each.arguments << ": " << result.output;
        EXPECT_EQ(result.output.find(each.output), 0u) << each.arguments << ": " << result.output;
    }
    // A megabyte through the process's input comes back whole.
    auto piped = run("head -c 1048576 /dev/urandom > " + (scratch.path / "input").string() + " && " + docker("exec -i box sha256sum") +
                     " < " + (scratch.path / "input").string() + " | cut -c1-64; sha256sum " + (scratch.path / "input").string() +
                     " | cut -c1-64");
    auto newline = piped.output.find('\n');
    ASSERT_NE(newline, std::string::npos) << piped.output;
    EXPECT_EQ(piped.output.substr(0, newline + 1), piped.output.substr(newline + 1)) << piped.output;

    auto stats = run(docker("stats --no-stream --format '{{.Name}} {{.PIDs}}' box"));
    EXPECT_EQ(stats.status, 0) << stats.output;
    EXPECT_EQ(stats.output.rfind("box ", 0), 0u) << stats.output;
    auto sample = run("curl -s --unix-socket " + engine->socket().string() + " 'http://engine/containers/box/stats?stream=0'");
    EXPECT_NE(sample.output.find("\"name\":\"/box\""), std::string::npos) << sample.output;
    EXPECT_NE(sample.output.find("\"online_cpus\""), std::string::npos) << sample.output;

    EXPECT_EQ(run(docker("pause box")).status, 0);
    EXPECT_EQ(run(docker("inspect -f '{{.State.Status}}' box")).output, "paused\n");
    auto refused = run(docker("exec box true"));
    EXPECT_NE(refused.output.find("is paused, unpause the container before exec"), std::string::npos) << refused.output;
    EXPECT_EQ(run(docker("unpause box")).status, 0);
    EXPECT_EQ(run(docker("exec box echo back")).output, "back\n");
    EXPECT_EQ(run(docker("rm -f box")).status, 0);
}


TEST_F(RunTest, TerminalsFollowedLogsAndEvents) {
    // With -t the output comes raw, from a terminal.
    auto terminal = run(docker("run --rm -t " + image + " sh -c '[ -t 1 ] && echo terminal; stty size'"));
    EXPECT_EQ(terminal.status, 0) << terminal.output;
    EXPECT_NE(terminal.output.find("terminal\r\n"), std::string::npos) << terminal.output;

    // logs -f follows a running container to its end.
    ASSERT_EQ(run(docker("run -d --name ticker " + image + " sh -c 'for i in 1 2 3; do echo tick $i; sleep 0.2; done'")).status, 0);
    auto followed = run(docker("logs -f ticker"));
    EXPECT_EQ(followed.output, "tick 1\ntick 2\ntick 3\n");
    EXPECT_EQ(run(docker("wait ticker")).output, "0\n");

    auto events = run(docker("events --since 0 --until " + std::to_string(::time(nullptr) + 1) +
                             " --filter container=ticker --format '{{.Action}}'"));
    EXPECT_EQ(events.output, "create\nstart\ndie\n") << events.output;
    auto inspect = run(docker("inspect -f '{{.State.Status}} {{.State.ExitCode}} {{.State.Running}}' ticker"));
    EXPECT_EQ(inspect.output, "exited 0 false\n");
}


// Polls `docker inspect -f <format>` until it prints `expected` (the restarts run on their own time).
bool inspectsAs(const EngineProcess& engine, const std::string& container, const std::string& format, const std::string& expected) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (run(engine.docker("inspect -f '" + format + "' " + container)).output == expected) return true;
        ::usleep(50000);
    }
    return false;
}

TEST_F(RunTest, RestartPolicies) {
    ASSERT_EQ(run(docker("run -d --name flaky --restart on-failure:2 " + image + " sh -c 'echo run; exit 1'")).status, 0);
    EXPECT_TRUE(inspectsAs(*engine, "flaky", "{{.State.Status}} {{.RestartCount}} {{.State.ExitCode}}", "exited 2 1\n"))
        << run(docker("inspect -f '{{.State.Status}} {{.RestartCount}}' flaky")).output;
    EXPECT_EQ(run(docker("logs flaky")).output, "run\nrun\nrun\n") << "the first run and two restarts";

    ASSERT_EQ(run(docker("run -d --name fine --restart on-failure " + image + " true")).status, 0);
    EXPECT_TRUE(inspectsAs(*engine, "fine", "{{.State.Status}} {{.RestartCount}}", "exited 0\n")) << "status 0 never restarts";

    // "always" brings a container back when the engine starts again; a stopped "unless-stopped" stays.
    ASSERT_EQ(run(docker("run -d --name keeper --restart always " + image + " sleep 300")).status, 0);
    ASSERT_EQ(run(docker("run -d --name resting --restart unless-stopped " + image + " sleep 300")).status, 0);
    ASSERT_EQ(run(docker("stop -t 0 resting")).status, 0);
    engine.reset();
    engine = std::make_unique<EngineProcess>(scratch.path / "engine", scratch.path / "docker.sock");
    ASSERT_TRUE(engine->answering()) << engine->log();
    EXPECT_TRUE(inspectsAs(*engine, "keeper", "{{.State.Status}}", "running\n")) << engine->log();
    EXPECT_EQ(run(docker("inspect -f '{{.State.Status}}' resting")).output, "exited\n");
    EXPECT_EQ(run(docker("rm -f keeper resting flaky fine")).status, 0);
}


TEST_F(RunTest, HealthChecks) {
    // The check fails until the file exists: starting → unhealthy → healthy.
    ASSERT_EQ(run(docker("run -d --name patient --health-cmd 'cat /ok' --health-interval 1s --health-retries 2 "
                         "--health-timeout 2s " + image + " sleep 300")).status, 0);
    EXPECT_EQ(run(docker("inspect -f '{{.State.Health.Status}}' patient")).output, "starting\n");
    EXPECT_TRUE(inspectsAs(*engine, "patient", "{{.State.Health.Status}} {{.State.Health.FailingStreak}}", "unhealthy 2\n"));
    ASSERT_EQ(run(docker("exec patient touch /ok")).status, 0);
    EXPECT_TRUE(inspectsAs(*engine, "patient", "{{.State.Health.Status}} {{.State.Health.FailingStreak}}", "healthy 0\n"));
    EXPECT_NE(run(docker("ps --format '{{.Status}}'")).output.find("(healthy)"), std::string::npos);
    auto log = run(docker("inspect -f '{{range .State.Health.Log}}{{.ExitCode}} {{end}}' patient"));
    EXPECT_EQ(log.output.substr(log.output.size() - 3), "0 \n") << log.output;
    // A check that outlives its time limit counts as -1 with the limit in its text.
    ASSERT_EQ(run(docker("run -d --name slow --health-cmd 'sleep 30' --health-interval 1s --health-timeout 1s " + image +
                         " sleep 300")).status, 0);
    EXPECT_TRUE(inspectsAs(*engine, "slow", "{{with index .State.Health.Log 0}}{{.ExitCode}} {{.Output}}{{end}}",
                           "-1 Health check exceeded timeout (1s)\n"));
    // No check: no Health in inspection.
    ASSERT_EQ(run(docker("run -d --name plain --no-healthcheck " + image + " sleep 300")).status, 0);
    EXPECT_EQ(run(docker("inspect -f '{{.State.Health}}' plain")).output, "<nil>\n");
    EXPECT_EQ(run(docker("rm -f patient slow plain")).status, 0);
}

}  // namespace
}  // namespace brisel::containers
