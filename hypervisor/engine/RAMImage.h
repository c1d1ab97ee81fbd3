#pragma once
// The guest RAM image of a saved session ("ram.bin"): byte i is guest-physical address
// 0x40000000 + i, the file is exactly the RAM's length, and every 16 KiB block that is all zero is
// a hole. Saving writes non-zero runs of at most 64 MiB; loading reads the data regions back with
// up to 16 parallel workers.
#include <cstdint>
#include <filesystem>

namespace korvane {

class SaveProgress;

// Writes the image; throws EngineError ("open <path>", "ftruncate", "write RAM").
void saveRAM(const uint8_t* ram, uint64_t length, const std::filesystem::path& file, SaveProgress* progress);
// Fills RAM, which must be zero beforehand, from the image; holes stay zero and data past `length`
// is never read. Throws EngineError ("open <path>", "read RAM").
void loadRAM(const std::filesystem::path& file, uint8_t* ram, uint64_t length, SaveProgress* progress);

}  // namespace korvane
