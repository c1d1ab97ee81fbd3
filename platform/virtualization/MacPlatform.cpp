#include "platform/virtualization/MacPlatform.h"

#include "foundation/PropertyList.h"

namespace virtualization {

bool isMacHardwareModel(std::span<const uint8_t> data) { return !data.empty(); }

bool isMacMachineIdentifier(std::span<const uint8_t> data) {
    try {
        brisel::PropertyList identifier = brisel::PropertyList::decode(data, 1u << 16);
        const brisel::PropertyList* ecid = identifier.find("ECID");
        return ecid && ecid->is(brisel::PropertyList::Kind::integer);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace virtualization
