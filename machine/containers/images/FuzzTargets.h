#pragma once
// Entry points of the image fuzzers and of the tests that replay their saved inputs.
#include <cstdint>
#include <span>

namespace brisel::containers {

// Image references and platforms: parsing, validation and the text forms.
void fuzzImageReference(std::span<const uint8_t> input);
// What registries send: manifests and indexes with the platform choice, sign-in challenges and
// token answers, and clients' X-Registry-Auth headers.
void fuzzRegistryAnswers(std::span<const uint8_t> input);

}  // namespace brisel::containers
