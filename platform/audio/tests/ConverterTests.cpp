#include "platform/audio/Converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace audio {
namespace {

Format floatFormat(double rate, uint32_t channels) { return *Format::standard(rate, channels); }
Format int16Format(double rate, uint32_t channels) { return *Format::make(SampleFormat::int16, rate, channels, true); }

// Converts `input` in pieces of `piece` frames, as a tap hands buffers over, and collects the output.
std::vector<int16_t> convertInPieces(Converter& converter, const std::vector<std::vector<float>>& input,
                                     uint32_t piece) {
    std::vector<int16_t> result;
    const Format from = converter.inputFormat();
    size_t frames = input[0].size();
    for (size_t start = 0; start < frames; start += piece) {
        uint32_t n = uint32_t(std::min<size_t>(piece, frames - start));
        PCMBuffer buffer(from, n);
        buffer.setFrameLength(n);
        for (uint32_t c = 0; c < from.channels; ++c)
            for (uint32_t i = 0; i < n; ++i) buffer.floatChannel(c)[i] = input[c][start + i];
        PCMBuffer output(converter.outputFormat(),
                         uint32_t(std::floor(converter.outputFormat().sampleRate * n / from.sampleRate)) + 16);
        bool given = false;
        auto status = converter.convert(output, [&](InputStatus& answer) -> const PCMBuffer* {
            answer = given ? InputStatus::noDataNow : InputStatus::haveData;
            if (given) return nullptr;
            given = true;
            return &buffer;
        });
        EXPECT_NE(status, ConverterStatus::error);
        result.insert(result.end(), output.int16Channel(0), output.int16Channel(0) + output.frameLength());
    }
    return result;
}

TEST(Converter, ResamplesAndMixesDownWithoutSeams) {
    struct Case {
        double rate;
        uint32_t channels;
        uint32_t piece;
    };
    for (Case c : {Case{44100, 2, 1024}, Case{48000, 1, 1024}, Case{96000, 2, 333}, Case{16000, 1, 160}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, pieces of " << c.piece);
        auto converter = Converter::make(floatFormat(c.rate, c.channels), int16Format(48000, 1));
        ASSERT_TRUE(converter);
        // One second of a 1 kHz tone of amplitude 0.5 on every channel.
        size_t frames = size_t(c.rate);
        std::vector<std::vector<float>> input(c.channels, std::vector<float>(frames));
        for (size_t i = 0; i < frames; ++i)
            for (auto& channel : input) channel[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000 * i / c.rate));
        std::vector<int16_t> output = convertInPieces(*converter, input, c.piece);
        // Every input frame but the one held for interpolation comes out, at 48 kHz.
        EXPECT_NEAR(double(output.size()), 48000.0, 48000.0 / c.rate + 2);
        int crossings = 0, peak = 0;
        for (size_t i = 1; i < output.size(); ++i) {
            if ((output[i - 1] < 0) != (output[i] < 0)) ++crossings;
            peak = std::max(peak, std::abs(int(output[i])));
        }
        EXPECT_NEAR(crossings, 2000, 4) << "a 1 kHz tone crosses zero 2000 times a second";
        EXPECT_NEAR(peak, 16384, 400);
    }
}

TEST(Converter, AveragesChannelsWhenMixingDown) {
    auto converter = Converter::make(floatFormat(48000, 2), int16Format(48000, 1));
    std::vector<std::vector<float>> input{std::vector<float>(64, 0.5f), std::vector<float>(64, -0.25f)};
    std::vector<int16_t> output = convertInPieces(*converter, input, 64);
    ASSERT_FALSE(output.empty());
    for (int16_t sample : output) EXPECT_EQ(sample, 4096);
}

TEST(Converter, ClampsFullScaleAndRefusesWrongFormats) {
    auto converter = Converter::make(floatFormat(48000, 1), int16Format(48000, 1));
    std::vector<std::vector<float>> input{{2.0f, -2.0f, 1.0f, -1.0f, 0.0f}};
    std::vector<int16_t> output = convertInPieces(*converter, input, 5);
    EXPECT_EQ(output, (std::vector<int16_t>{32767, -32768, 32767, -32768}));

    PCMBuffer wrong(floatFormat(44100, 1), 16);
    wrong.setFrameLength(16);
    PCMBuffer out(int16Format(48000, 1), 32);
    EXPECT_EQ(converter->convert(out,
                                 [&](InputStatus& answer) -> const PCMBuffer* {
                                     answer = InputStatus::haveData;
                                     return &wrong;
                                 }),
              ConverterStatus::error);
    PCMBuffer wrongOutput(floatFormat(48000, 1), 32);
    EXPECT_EQ(converter->convert(wrongOutput, [](InputStatus&) -> const PCMBuffer* { return nullptr; }),
              ConverterStatus::error);
    EXPECT_EQ(converter->convert(out,
                                 [](InputStatus& answer) -> const PCMBuffer* {
                                     answer = InputStatus::endOfStream;
                                     return nullptr;
                                 }),
              ConverterStatus::endOfStream);
}

TEST(Format, RefusesRatesAndChannelCountsOutOfRange) {
    EXPECT_FALSE(Format::standard(0, 2));
    EXPECT_FALSE(Format::standard(-48000, 2));
    EXPECT_FALSE(Format::standard(std::nan(""), 2));
    EXPECT_FALSE(Format::standard(48000, 0));
    EXPECT_FALSE(Format::standard(48000, 65));
    EXPECT_FALSE(Converter::make(Format{}, int16Format(48000, 1)));
    PCMBuffer huge(floatFormat(48000, 2), PCMBuffer::maximumFrames + 1);
    EXPECT_EQ(huge.frameCapacity(), 0u);
    EXPECT_EQ(huge.floatChannel(0), nullptr);
    PCMBuffer buffer(floatFormat(48000, 2), 10);
    buffer.setFrameLength(11);
    EXPECT_EQ(buffer.frameLength(), 10u);
    EXPECT_EQ(buffer.int16Channel(0), nullptr);
    EXPECT_EQ(buffer.floatChannel(2), nullptr);
}

}  // namespace
}  // namespace audio
