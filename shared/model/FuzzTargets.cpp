#include "shared/model/FuzzTargets.h"

#include "shared/model/DecodingError.h"
#include "shared/model/MachineConfig.h"

#include <exception>
#include <string_view>

namespace brisel {

void fuzzMachineConfig(std::span<const uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    try {
        std::string written = MachineConfig::decode(text, NetworkChoice{}, true).encode();
        // What was written reads back as the same record.
        if (MachineConfig::decode(written, NetworkChoice{}, true).encode() != written) std::terminate();
    } catch (const DecodingError&) {
    } catch (const std::runtime_error&) {
        // not JSON
    }
}

}  // namespace brisel
