// The runtime's own cost of one container run: `true` over a busybox root, from config.json to the
// process's end. This is the floor that a `docker run --rm … true` through the engine is measured
// against (machine/containers/engine/bench). Needs root.
#include "guest/linux/containervm/ContainerRuntime.h"
#include "guest/linux/containervm/tests/BusyboxRoot.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

void RuntimeRunTrue(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("running containers needs root");
        return;
    }
    fs::path folder = fs::temp_directory_path() / ("brisel-runtime-bench-" + std::to_string(::getpid()));
    containervm::testing::makeBusyboxRoot(folder / "bundle/rootfs");
    std::ofstream(folder / "bundle/config.json") << containervm::testing::shellConfiguration("true").dump();
    containervm::ContainerRuntime runtime(folder / "state");
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (auto _ : state) {
        pid_t pid = runtime.run("bench", folder / "bundle", {null, null, null, false});
        int status;
        ::waitpid(pid, &status, 0);
        runtime.remove("bench");
    }
    ::close(null);
    fs::remove_all(folder);
}
BENCHMARK(RuntimeRunTrue)->Unit(benchmark::kMillisecond);

}  // namespace
