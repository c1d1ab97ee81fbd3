#pragma once
// Entry points of the module's fuzz targets; the fuzz mains and the replay test call them.
#include <cstdint>
#include <span>

namespace korvane {

// A few bytes pick the queue's size and where its areas lie; the rest is guest RAM. Every chain
// the queue yields is echoed back.
void fuzzVirtqueue(std::span<const uint8_t> input);
// One FUSE request against a server with a private scratch share.
void fuzzFUSERequest(std::span<const uint8_t> input);

}  // namespace korvane
