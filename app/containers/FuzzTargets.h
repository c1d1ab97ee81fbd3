#pragma once
// Entry points of the containers client's fuzz programs; the tests replay the saved inputs through
// the same functions.
#include <cstdint>
#include <span>

namespace brisel {

// One answer of the engine, decoded as every record kind (JSON from the engine's socket).
void fuzzEngineAnswers(std::span<const uint8_t> input);
// A log stream: the first byte picks raw or multiplexed and how the rest is cut into pieces.
void fuzzLogStream(std::span<const uint8_t> input);
// A registry's answers: the first byte picks which (a manifest, a tag page, a challenge, a Link
// header); the rest is the answer.
void fuzzRegistryAnswers(std::span<const uint8_t> input);
// Docker Hub's answers: the first byte picks a search page, a tag list, one tag or a description.
void fuzzHubAnswers(std::span<const uint8_t> input);
// A kernel image's bytes through the version banner reader.
void fuzzKernelBanner(std::span<const uint8_t> input);
// The docker command's files as the set-up reads them: the first byte picks config.json, the
// "brisel" context's meta.json or the "brisel" builder's file; the rest is its content.
void fuzzDockerFiles(std::span<const uint8_t> input);
// Pasted text through the image-link reader.
void fuzzImageLink(std::span<const uint8_t> input);

}  // namespace brisel
