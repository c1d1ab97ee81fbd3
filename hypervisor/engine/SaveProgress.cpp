#include "hypervisor/engine/SaveProgress.h"

#include <time.h>

namespace korvane {

namespace {

double uptimeSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace

std::vector<std::pair<SaveProgress::Stage, double>> SaveProgress::stages() const {
    std::lock_guard guard(m_lock);
    return m_stages;
}

void SaveProgress::addStage(Stage stage) {
    double now = uptimeSeconds();
    std::lock_guard guard(m_lock);
    m_stages.emplace_back(stage, now);
}

void SaveProgress::startRAM(int64_t total) {
    ramTotal.store(total);
    addStage(Stage::ram);
}

std::string_view stageName(SaveProgress::Stage stage) {
    switch (stage) {
    case SaveProgress::Stage::machine: return "machine";
    case SaveProgress::Stage::pausing: return "pausing";
    case SaveProgress::Stage::gpu: return "gpu";
    case SaveProgress::Stage::devices: return "devices";
    case SaveProgress::Stage::ram: return "ram";
    case SaveProgress::Stage::syncing: return "syncing";
    case SaveProgress::Stage::done: return "done";
    }
    return "done";
}

}  // namespace korvane
