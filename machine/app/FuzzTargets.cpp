#include "machine/app/FuzzTargets.h"

#include "machine/app/SessionConveniences.h"

#include <string>

namespace brisel {

void fuzzDroppedPaths(std::span<const uint8_t> input) {
    auto paths = decodeDroppedPaths(std::string(reinterpret_cast<const char*>(input.data()), input.size()));
    for (const auto& path : paths) {
        if (!path.is_absolute()) __builtin_trap();  // only absolute paths are ever taken
    }
}

}  // namespace brisel
