// `docker run --rm <image> true` through the engine and its VM (the docker client, the API, the VM's
// agent and runtime), once the image is pulled and unpacked. Its floor is the runtime's own run of the
// same process (guest/linux/containervm/bench). Needs root, the VM's root disk and Debian's registry.
#include "machine/containers/engine/tests/EngineHarness.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::LoopbackRegistry;
using testing::run;
using testing::ScratchFolder;

void DockerRunTrue(benchmark::State& state) {
    if (::geteuid() != 0 || std::string(BRISEL_CONTAINERVM_ROOT_DISK).empty()) {
        state.SkipWithError("needs root and the VM's root disk");
        return;
    }
    ScratchFolder scratch("run-bench");
    fs::create_directories(scratch.path / "vm");
    std::ofstream(scratch.path / "vm/Image") << "";
    fs::create_symlink(BRISEL_CONTAINERVM_ROOT_DISK, scratch.path / "vm/root.ext4");
    ::setenv("BRISEL_CONTAINERS_VM", (scratch.path / "vm").c_str(), 1);
    LoopbackRegistry registry(scratch.path / "registry");
    if (!registry.running() || registry.push("t/bb", "latest", false).empty()) {
        state.SkipWithError("the loopback registry didn't start");
        return;
    }
    EngineProcess engine(scratch.path / "engine", scratch.path / "docker.sock");
    std::string image = registry.host() + "/t/bb";
    std::string command = engine.docker("run --rm " + image + " true");
    // The first run pulls nothing more but boots the VM and unpacks the image.
    if (run(engine.docker("pull -q " + image)).status != 0 || run(command).status != 0) {
        state.SkipWithError("the first run failed");
        return;
    }
    for (auto _ : state)
        if (run(command).status != 0) state.SkipWithError("a run failed");
}
BENCHMARK(DockerRunTrue)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace brisel::containers
