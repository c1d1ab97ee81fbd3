#include "platform/graphics/PNG.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace graphics {
namespace {

namespace fs = std::filesystem;

struct TemporaryFolder {
    fs::path path;
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "graphics-png-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { fs::remove_all(path); }
};

// Runs a command and answers its standard output and whether it exited 0.
std::pair<std::string, bool> run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {"", false};
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = pclose(pipe);
    return {output, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// An independent reader: python's zlib over the chunks, with the five row filters undone, prints
// "width height colourType" and then every pixel's channels as hexadecimal.
const char* pythonReader = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, chunks = 8, b'', []
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    assert zlib.crc32(kind + body) == struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])[0]
    chunks.append(kind)
    if kind == b'IHDR': w, h, depth, colour = struct.unpack('>IIBB', body[:10])
    if kind == b'IDAT': idat += body
    pos += 12 + length
assert chunks[0] == b'IHDR' and chunks[-1] == b'IEND' and depth == 8
n = {2: 3, 6: 4}[colour]
raw, rows, prev = zlib.decompress(idat), [], bytearray(w * n)
for y in range(h):
    f, line = raw[y * (w * n + 1)], bytearray(raw[y * (w * n + 1) + 1:(y + 1) * (w * n + 1)])
    for i in range(len(line)):
        a = line[i - n] if i >= n else 0
        b, c = prev[i], (prev[i - n] if i >= n else 0)
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        pred = [0, a, b, (a + b) // 2, a if pa <= pb and pa <= pc else (b if pb <= pc else c)][f]
        line[i] = (line[i] + pred) & 255
    rows.append(line); prev = line
print(w, h, colour)
print(' '.join(bytes(r).hex() for r in rows))
)PY";

std::pair<std::string, bool> readIndependently(const fs::path& file, const fs::path& folder) {
    fs::path script = folder / "reader.py";
    std::ofstream(script) << pythonReader;
    return run("/usr/bin/python3 " + script.string() + " " + file.string());
}

TEST(PNG, BGRXScreenRoundTripsThroughAnIndependentReader) {
    TemporaryFolder folder;
    // 3 × 2 pixels with 4 bytes of row padding; the ignored byte is not written.
    std::vector<uint8_t> pixels = {
        0x01, 0x02, 0x03, 0xAA, 0x10, 0x20, 0x30, 0xBB, 0xFF, 0x00, 0x80, 0xCC, 9, 9, 9, 9,
        0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x41, 0x42, 0x43, 9, 9, 9, 9,
    };
    Image image = Image::referring(pixels.data(), 3, 2, 16, PixelLayout::bgrx, nullptr);
    fs::path file = folder.path / "screen.png";
    ASSERT_TRUE(writePNG(image, file));

    auto [decoded, ok] = readIndependently(file, folder.path);
    ASSERT_TRUE(ok) << decoded;
    EXPECT_EQ(decoded, "3 2 2\n0302013020108000ff 000000ffffff424140\n");

    auto [check, valid] = run("pngcheck -q " + file.string());
    EXPECT_TRUE(valid) << check;

    std::optional<Image> back = readPNG(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->layout(), PixelLayout::rgba);
    EXPECT_EQ(back->width(), 3);
    EXPECT_EQ(back->height(), 2);
    const uint8_t* p = back->pixels() + back->stride() + 8;  // pixel (2, 1)
    EXPECT_EQ((std::vector<uint8_t>{p[0], p[1], p[2], p[3]}), (std::vector<uint8_t>{0x42, 0x41, 0x40, 0xFF}));
}

TEST(PNG, RGBACursorKeepsItsAlpha) {
    TemporaryFolder folder;
    std::vector<uint8_t> pixels = {0xFF, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00};
    fs::path file = folder.path / "cursor.png";
    ASSERT_TRUE(writePNG(Image::referring(pixels.data(), 2, 1, 8, PixelLayout::rgba, nullptr), file));
    auto [decoded, ok] = readIndependently(file, folder.path);
    ASSERT_TRUE(ok) << decoded;
    EXPECT_EQ(decoded, "2 1 6\nff00008000000000\n");
    std::optional<Image> back = readPNG(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<uint8_t>(back->pixels(), back->pixels() + 8), pixels);
}

TEST(PNG, FailuresLeaveNothingBehind) {
    TemporaryFolder folder;
    std::vector<uint8_t> pixels(16, 0x55);
    Image image = Image::referring(pixels.data(), 2, 2, 8, PixelLayout::bgrx, nullptr);
    EXPECT_FALSE(writePNG(image, folder.path / "missing" / "screen.png"));
    EXPECT_FALSE(writePNG(Image::referring(nullptr, 0, 0, 0, PixelLayout::bgrx, nullptr), folder.path / "empty.png"));
    EXPECT_TRUE(fs::is_empty(folder.path));

    // An existing file is replaced whole.
    fs::path file = folder.path / "screen.png";
    std::ofstream(file) << "old";
    ASSERT_TRUE(writePNG(image, file));
    EXPECT_TRUE(readPNG(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

TEST(PNG, ReadingRefusesWhatIsNotAPNG) {
    TemporaryFolder folder;
    EXPECT_FALSE(readPNG(folder.path / "absent.png"));
    fs::path text = folder.path / "text.png";
    std::ofstream(text) << "not a picture";
    EXPECT_FALSE(readPNG(text));
    // A real PNG cut short.
    std::vector<uint8_t> pixels(64 * 64 * 4, 0x37);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 31);
    fs::path whole = folder.path / "whole.png";
    ASSERT_TRUE(writePNG(Image::referring(pixels.data(), 64, 64, 256, PixelLayout::bgrx, nullptr), whole));
    fs::resize_file(whole, fs::file_size(whole) / 2);
    EXPECT_FALSE(readPNG(whole));
}

}  // namespace
}  // namespace graphics
