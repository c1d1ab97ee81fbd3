#pragma once
// Entry points of the API layer's fuzzers and of the tests that replay their saved inputs: each must
// return normally for any input.
#include <cstdint>
#include <span>

namespace brisel::containers {

// Requests, one after the other as a connection would bring them, with their bodies and queries.
void fuzzHTTPRequests(std::span<const uint8_t> input);

}  // namespace brisel::containers
