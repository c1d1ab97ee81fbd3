#include "shared/link/FuzzTargets.h"

#include "shared/link/LinkText.h"

#include <string_view>

namespace brisel {

namespace {
std::string_view text(std::span<const uint8_t> input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
}
}  // namespace

void fuzzMessageText(std::span<const uint8_t> input) {
    (void)MachineLink::decodeMessageText(text(input));
}

void fuzzPoint(std::span<const uint8_t> input) {
    (void)MachineLink::parsePoint(text(input));
}

}  // namespace brisel
