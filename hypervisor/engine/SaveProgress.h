#pragma once
// How far a save or a restore has come: the stages reached, each with the host uptime at that
// moment, and how many bytes of RAM have been moved. The working thread writes it; any thread may
// poll it while the work runs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

class SaveProgress {
public:
    enum class Stage { machine, pausing, gpu, devices, ram, syncing, done };

    // A copy of the stages reached so far, in order.
    std::vector<std::pair<Stage, double>> stages() const;
    // (bytes done, bytes in all).
    std::pair<int64_t, int64_t> ram() const { return {ramDone.load(), ramTotal.load()}; }
    void addStage(Stage stage);
    // Stores the total, then adds the stage `ram`.
    void startRAM(int64_t total);

    std::atomic<int64_t> ramDone{0};
    std::atomic<int64_t> ramTotal{0};

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<Stage, double>> m_stages;
};

// "machine", "pausing", "gpu", "devices", "ram", "syncing" or "done".
std::string_view stageName(SaveProgress::Stage stage);

}  // namespace korvane
