#include "hypervisor/virtio/SavedState.h"

#include <string>

namespace korvane {

const PropertyList& savedValue(const PropertyList& dictionary, std::string_view key) {
    if (const PropertyList* value = dictionary.find(key)) return *value;
    throw PropertyList::Failure("The saved state lacks \"" + std::string(key) + "\".");
}

uint64_t savedUnsigned(const PropertyList& value, uint64_t max) {
    int64_t v = value.integer();
    if (max == UINT64_MAX) return uint64_t(v);
    if (v < 0 || uint64_t(v) > max) throw PropertyList::Failure("The saved state holds a number out of range.");
    return uint64_t(v);
}

}  // namespace korvane
