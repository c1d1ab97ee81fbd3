#pragma once
// ICNS images made of PNG representations, and the PNG bytes of one bitmap.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

struct Bitmap;

// PNG bytes of an RGBA bitmap with a pHYs chunk of `dpi` dots per inch; none when encoding fails.
std::optional<std::vector<uint8_t>> pngData(const Bitmap& bitmap, int dpi);

class ICNSWriter {
public:
    // Adds one representation: the PNG of a square bitmap of `pointSize` points at `scale`.
    // False for a size and scale the format has no element type for.
    bool add(int pointSize, int scale, std::vector<uint8_t> png);
    std::vector<uint8_t> data() const;

private:
    std::vector<std::pair<std::string, std::vector<uint8_t>>> m_elements;
};

}  // namespace brisel
