#pragma once
// Entry points of the engine's fuzzers and of the tests that replay their saved inputs.
#include <cstdint>
#include <span>

namespace brisel::containers {

// What the container VM's agent sends: plain answers with their exit lines, and frame streams.
void fuzzAgentAnswers(std::span<const uint8_t> input);
// Container records of state.json and the documents made from them, and the create checks.
void fuzzContainerRecords(std::span<const uint8_t> input);

// BuildKit's progress lines and Dockerfiles, as the classic build output reads them.
void fuzzBuildProgress(std::span<const uint8_t> input);

}  // namespace brisel::containers
