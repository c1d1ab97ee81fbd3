#include "machine/windows/TransitionProgress.h"

#include <algorithm>

namespace brisel {

std::string_view rawValue(TransitionStep step) {
    switch (step) {
    case TransitionStep::switching: return "switching";
    case TransitionStep::launching: return "launching";
    case TransitionStep::machine: return "machine";
    case TransitionStep::pausing: return "pausing";
    case TransitionStep::gpu: return "gpu";
    case TransitionStep::devices: return "devices";
    case TransitionStep::ram: return "ram";
    case TransitionStep::syncing: return "syncing";
    case TransitionStep::halting: return "halting";
    case TransitionStep::copying: return "copying";
    case TransitionStep::running: return "running";
    }
    return "";
}

TransitionProgress::TransitionProgress(std::vector<Phase> list, double now) : phases(std::move(list)), began(now) {
    double sum = 0;
    for (const auto& phase : phases)
        if (phase.weight > 0) sum += phase.weight;
    for (auto& phase : phases) phase.weight = sum > 0 ? std::max(phase.weight, 0.0) / sum : 0;
}

void TransitionProgress::advance(TransitionStep step, double at) {
    for (size_t index = current; index < phases.size(); ++index) {
        if (phases[index].step != step) continue;
        if (index > current) {
            current = index;
            began = at;
            counted = 0;
        }
        return;
    }
}

double TransitionProgress::valueAt(double now) {
    if (current >= phases.size()) return value;
    const Phase& phase = phases[current];
    double fraction = counted;
    if (phase.halfway) {
        double elapsed = std::max(0.0, now - began);
        fraction = *phase.halfway > 0 ? elapsed / (*phase.halfway + elapsed) : 1;
    }
    double before = 0;
    for (size_t index = 0; index < current; ++index) before += phases[index].weight;
    double candidate = std::min(base + (phase.weight * fraction + before) * (1 - base), largest);
    value = std::max(value, candidate);
    return value;
}

}  // namespace brisel
