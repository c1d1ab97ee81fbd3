#pragma once
// A video decompression session: one compressed picture in, its decoded picture out, in decode order
// with no reorder delay. H.264 and HEVC samples are NAL units with 4-byte big-endian lengths and the
// session's format carries their parameter sets; VP9 samples are frames, AV1 samples OBUs.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace media {

// '420v' 8-bit two planes, 'x420' 10-bit two planes, 'y420' 8-bit three planes (4:2:0).
enum class PixelFormat { nv12, p010, i420 };

// What a session decodes: the codec's four-character code and its parameter sets (SPS, PPS, ... as
// NAL units without start codes), or a codec configuration for VP9 and AV1.
struct FormatDescription {
    uint32_t codec = 0;
    std::vector<std::vector<uint8_t>> parameterSets;
    bool operator==(const FormatDescription&) const = default;
};

// A decoded picture: one byte vector per plane with its row stride.
struct PixelBuffer {
    PixelFormat format = PixelFormat::nv12;
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> planes;
    std::vector<int> strides;
};

class DecompressionSession {
public:
    // None, with the reason in `error`, when the codec can't be opened.
    static std::unique_ptr<DecompressionSession> make(const FormatDescription& format, PixelFormat output,
                                                      std::string* error);
    ~DecompressionSession();
    DecompressionSession(const DecompressionSession&) = delete;
    DecompressionSession& operator=(const DecompressionSession&) = delete;

    // Whether a picture of another format can go through this session (same codec and parameters).
    bool canAcceptFormat(const FormatDescription& format) const;
    PixelFormat outputFormat() const { return m_output; }
    // Decodes one sample: 0 and the picture (none when the decoder held it back), or a negative
    // status.
    int decodeFrame(std::span<const uint8_t> sample, std::shared_ptr<PixelBuffer>& picture);

private:
    struct Codec;
    DecompressionSession(std::unique_ptr<Codec> codec, FormatDescription format, PixelFormat output);
    std::unique_ptr<Codec> m_codec;
    FormatDescription m_format;
    PixelFormat m_output;
};

}  // namespace media
