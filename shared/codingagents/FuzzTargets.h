#pragma once
#include <cstdint>
#include <span>

namespace brisel {

// Other programs' JSON settings (docker's config.json, contexts, builders) through the JSON tree.
void fuzzJSONTree(std::span<const uint8_t> input);

}  // namespace brisel
