#pragma once
// Byte counts as the library's texts write them: the file style counts in powers of 1000 ("1.2 GB",
// "50 MB", "Zero KB").
#include <cstdint>
#include <string>

namespace brisel {

std::string fileByteCountText(uint64_t bytes);

}  // namespace brisel
