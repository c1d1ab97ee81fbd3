#pragma once
// Byte counts in sentences: decimal units in the file style ("532 bytes", "5.9 MB", "12.0 GB").
#include <cstdint>
#include <string>

namespace brisel {

std::string formatByteCount(int64_t bytes);

}
