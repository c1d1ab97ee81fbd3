// The report a session posts after every change, against dumping the same record with nlohmann
// directly; and the disk watch under 4 KiB writes, against reading the bare inotify events.
#include <benchmark/benchmark.h>

#include "machine/session/DiskWatch.h"
#include "machine/session/MachineSession.h"
#include "shared/model/KeptPasswords.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path folder;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "brisel-session-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

void BM_SessionReportEncode(benchmark::State& state) {
    Scratch scratch;
    brisel::MachineConfig config;
    config.id = brisel::UUID::random();
    config.name = "Bench";
    config.guest = brisel::GuestOS::linux;
    std::ofstream(scratch.folder / "config.json") << config.encode();
    brisel::BaseImage base;
    base.folder = scratch.folder;
    brisel::MachineSession::Parts parts;
    auto session = brisel::MachineSession::make(scratch.folder, base, parts);
    session->setAddresses({"192.168.64.5", "10.0.0.5", true, true});
    for (auto _ : state) benchmark::DoNotOptimize(session->report().encode());
}
BENCHMARK(BM_SessionReportEncode);

void BM_NlohmannDumpOfAReport(benchmark::State& state) {
    nlohmann::json report = {{"id", brisel::UUID::random().string()}, {"processID", 1234}, {"status", "running"},
                             {"diskUsage", 123456789}, {"lastActive", "2026-12-18T05:00:00Z"},
                             {"quitting", false}, {"canReinstallTools", true}, {"fullScreen", false},
                             {"snapshotsRevision", 0}, {"canDrop", false}, {"canChangeAgents", false},
                             {"agentApprovalNeeded", false}, {"canCheckAccount", false},
                             {"internetAddress", "192.168.64.5"}, {"localAddress", "10.0.0.5"},
                             {"toolsConnected", false}};
    for (auto _ : state) benchmark::DoNotOptimize(report.dump(2));
}
BENCHMARK(BM_NlohmannDumpOfAReport);

void BM_DiskWatchUnder4KiBWrites(benchmark::State& state) {
    Scratch scratch;
    fs::path disk = scratch.folder / "disk.asif";
    std::ofstream(disk).close();
    auto watch = std::make_shared<brisel::DiskWatch>();
    int64_t reports = 0;
    watch->start(disk, 0, [] { return int64_t(1) << 40; }, [&](int64_t) { ++reports; });
    int fd = ::open(disk.c_str(), O_WRONLY | O_APPEND);
    char block[4096] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, block, sizeof block));
        watch->diskExtended();
    }
    ::close(fd);
    state.counters["reports"] = double(reports);
}
BENCHMARK(BM_DiskWatchUnder4KiBWrites);

void BM_BareInotifyUnder4KiBWrites(benchmark::State& state) {
    Scratch scratch;
    fs::path disk = scratch.folder / "disk.asif";
    std::ofstream(disk).close();
    int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(notify, disk.c_str(), IN_MODIFY);
    int fd = ::open(disk.c_str(), O_WRONLY | O_APPEND);
    char block[4096] = {};
    char events[4096];
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, block, sizeof block));
        while (::read(notify, events, sizeof events) > 0) {
        }
    }
    ::close(fd);
    ::close(notify);
}
BENCHMARK(BM_BareInotifyUnder4KiBWrites);

}  // namespace
