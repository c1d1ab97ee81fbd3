#pragma once
// One fraction for an operation made of phases: timed phases approach their end as they run, measured
// ones follow what is counted, and the fraction only grows and stays below 1.
#include <optional>
#include <string_view>
#include <vector>

namespace brisel {

// The steps of a save, a snapshot or a resume, in the order they run.
enum class TransitionStep { switching, launching, machine, pausing, gpu, devices, ram, syncing, halting, copying, running };

std::string_view rawValue(TransitionStep step);

struct TransitionProgress {
    struct Phase {
        TransitionStep step;
        double weight = 0;
        // Seconds after which a timed phase counts as half done; none for a measured phase.
        std::optional<double> halfway;
    };

    std::vector<Phase> phases;
    double value = 0;
    // The fraction already reached when the phases were (re)made: they share what is left above it.
    double base = 0;
    size_t current = 0;
    double began = 0;
    // The measured fraction of the current phase.
    double counted = 0;

    static constexpr double largest = 0.99;

    // Weights are normalized over the positive ones; every weight is 0 when none is positive.
    TransitionProgress(std::vector<Phase> phases, double now);

    // Enters `step` at `at` when it lies ahead of the current phase; anything else changes nothing.
    void advance(TransitionStep step, double at);
    // The fraction at `now`; never smaller than the last one.
    double valueAt(double now);
};

}  // namespace brisel
