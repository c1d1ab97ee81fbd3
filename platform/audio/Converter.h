#pragma once
// Converts PCM between formats: sample type, channel count (down-mixed by averaging, or spread
// from the last channel) and sample rate (linear interpolation that carries its position from one
// call to the next, so a stream converted in pieces has no seams).
#include "platform/audio/Format.h"

#include <functional>
#include <memory>

namespace audio {

// What an input block reports when the converter asks it for more input.
enum class InputStatus { haveData, noDataNow, endOfStream };
// The outcome of one conversion.
enum class ConverterStatus { haveData, inputRanDry, endOfStream, error };

class Converter {
public:
    // Absent when either format is invalid.
    static std::unique_ptr<Converter> make(const Format& from, const Format& to);

    const Format& inputFormat() const { return m_from; }
    const Format& outputFormat() const { return m_to; }

    // Fills `output` (of the output format) from frames that `input` hands over, until the buffer
    // is full or the input block has nothing more now. The block returns a buffer of the input
    // format with status haveData, or null with another status. `error` for a buffer of the wrong
    // format, from either side.
    using InputBlock = std::function<const PCMBuffer*(InputStatus& status)>;
    ConverterStatus convert(PCMBuffer& output, const InputBlock& input);

private:
    Converter(const Format& from, const Format& to);
    void take(const PCMBuffer& buffer);
    float inputSample(const PCMBuffer& buffer, uint32_t frame, uint32_t channel) const;

    Format m_from, m_to;
    double m_step;  // input frames per output frame
    // Input frames down-mixed to the output's channels, interleaved, not yet passed; the read
    // position is a fraction into them.
    std::vector<float> m_pending;
    double m_position = 0;
};

}  // namespace audio
