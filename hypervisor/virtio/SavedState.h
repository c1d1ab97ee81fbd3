#pragma once
// Helpers for the devices' saved states, kept as the foundation's property lists. Unsigned fields
// travel as the 64-bit integers of the format (bit pattern kept); a missing key, a wrong type or a
// value out of a field's range fails the record with PropertyList::Failure.
#include "foundation/PropertyList.h"

#include <cstdint>
#include <string_view>

namespace korvane {

using brisel::PropertyList;

const PropertyList& savedValue(const PropertyList& dictionary, std::string_view key);
// An unsigned field of at most max; 64-bit fields take the integer's bit pattern.
uint64_t savedUnsigned(const PropertyList& value, uint64_t max = UINT64_MAX);
inline PropertyList savedNumber(uint64_t value) { return PropertyList(int64_t(value)); }

}  // namespace korvane
