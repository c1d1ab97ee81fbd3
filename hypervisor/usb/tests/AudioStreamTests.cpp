// The host side of the audio device: the output's ring, fill target and drift correction, the
// input's ring, and the engines' life on the simulated host audio system, all in virtual time.
#include "hypervisor/usb/AudioInput.h"
#include "hypervisor/usb/AudioOutput.h"
#include "hypervisor/usb/tests/AudioTestSupport.h"

#include <cmath>

namespace korvane {
namespace {

using namespace std::chrono_literals;

class AudioOutputTest : public AudioTest {
protected:
    // An output whose engine runs; the simulated device pulls only when the clock moves.
    std::shared_ptr<AudioOutput> runningOutput() {
        auto output = AudioOutput::make();
        output->start();
        settle();
        EXPECT_TRUE(output->status().running);
        return output;
    }

    // One pull of `frames` per channel; returns the left and right samples.
    std::pair<std::vector<float>, std::vector<float>> render(AudioOutput& output, uint32_t frames) {
        std::vector<float> left(frames, 9), right(frames, 9);
        float* buffers[] = {left.data(), right.data()};
        output.render(frames, buffers);
        return {left, right};
    }

    void writeSamples(AudioOutput& output, size_t count, int16_t value = 1000) {
        output.write(pcm(std::vector<int16_t>(count, value)));
    }
};

TEST_F(AudioOutputTest, WritesBeforeTheEngineRunsAreDropped) {
    auto output = AudioOutput::make();
    writeSamples(*output, 192);
    EXPECT_EQ(output->status().count, 0);
    output->start();
    settle();
    writeSamples(*output, 192);
    EXPECT_EQ(output->status().count, 192);
    output->write(Bytes{1, 2, 3});
    EXPECT_EQ(output->status().count, 193) << "an odd byte is no sample";
    // An engine that can't start leaves the output refusing writes.
    system->setOutputDevice(std::nullopt);
    auto failed = AudioOutput::make();
    failed->start();
    settle();
    writeSamples(*failed, 192);
    EXPECT_EQ(failed->status().count, 0);
}

TEST_F(AudioOutputTest, AnOverflowTrimsTheOldestToTenMillisecondsBeyondTheLargestPull) {
    auto output = runningOutput();
    auto [left, right] = render(*output, 512);
    EXPECT_EQ(output->status().largestTake, 1024);
    writeSamples(*output, 6000, 1);
    EXPECT_EQ(output->status().count, 6000);
    writeSamples(*output, 1000, 2);
    EXPECT_EQ(output->status().count, 1984);
    // What is left is the newest: 984 old samples, then the 1000 new ones.
    std::tie(left, right) = render(*output, 512);
    EXPECT_TRUE(output->status().playing);
    EXPECT_FLOAT_EQ(left[0], 1.0f / 32768);
    EXPECT_FLOAT_EQ(left[491], 1.0f / 32768);
    EXPECT_FLOAT_EQ(left[492], 2.0f / 32768);
}

TEST_F(AudioOutputTest, PlayingBeginsAtTheFillTargetAndStopsWhenEmpty) {
    auto output = runningOutput();
    writeSamples(*output, 1000);
    auto [left, right] = render(*output, 480);  // largest take 960: playing needs 1920
    EXPECT_EQ(left, std::vector<float>(480, 0.0f));
    EXPECT_EQ(right, std::vector<float>(480, 0.0f));
    EXPECT_EQ(output->status().count, 1000) << "an idle pull consumes nothing";
    EXPECT_FALSE(output->status().playing);
    writeSamples(*output, 920);
    std::tie(left, right) = render(*output, 480);
    AudioOutput::Status status = output->status();
    EXPECT_TRUE(status.playing);
    EXPECT_EQ(status.targetFill, 1920);
    EXPECT_EQ(status.count, 960);
    EXPECT_FLOAT_EQ(left[0], 1000.0f / 32768);
    std::tie(left, right) = render(*output, 600);  // takes the last 480 frames, then silence
    EXPECT_FLOAT_EQ(left[479], 1000.0f / 32768);
    EXPECT_EQ(left[480], 0.0f);
    EXPECT_FALSE(output->status().playing);
    EXPECT_EQ(output->status().largestTake, 1200);
}

TEST_F(AudioOutputTest, DriftCorrectionDropsOrRepeatsOneFrameAtATime) {
    struct Case {
        const char* name;
        size_t initial, perPull;  // samples written before playing and before each pull
        int expectedChange;       // a slip changes the samples a pull takes by this much
    };
    for (Case c : {Case{"guest faster: drop", 1920, 960 + 96, -2}, Case{"guest slower: repeat", 4000, 960 - 48, +2}}) {
        SCOPED_TRACE(c.name);
        auto output = runningOutput();
        writeSamples(*output, c.initial);
        render(*output, 480);
        ASSERT_TRUE(output->status().playing);
        std::vector<int> slips;
        for (int pull = 0; pull < 60; ++pull) {
            writeSamples(*output, c.perPull, int16_t(pull));
            int before = output->status().count;
            render(*output, 480);
            int taken = before - output->status().count;
            if (taken != 960) {
                EXPECT_EQ(taken, 960 + (c.expectedChange < 0 ? 2 : -2)) << "pull " << pull;
                slips.push_back(pull);
            }
        }
        ASSERT_GE(slips.size(), 2u);
        for (size_t i = 1; i < slips.size(); ++i) EXPECT_GE(slips[i] - slips[i - 1], 4) << "at most one per four pulls";
    }
}

TEST_F(AudioOutputTest, ARepeatedFrameIsTheLastFramePlayed) {
    auto output = runningOutput();
    int frame = 0;
    // Every frame is numbered: left = n, right = -n.
    auto writeFrames = [&](int frames) {
        std::vector<int16_t> packet;
        for (int i = 0; i < frames; ++i, ++frame) packet.insert(packet.end(), {int16_t(frame % 30000 + 1), int16_t(-(frame % 30000 + 1))});
        output->write(pcm(packet));
    };
    writeFrames(2000);
    auto [left, right] = render(*output, 480);
    ASSERT_TRUE(output->status().playing);
    for (int pull = 0; pull < 60; ++pull) {
        writeFrames(456);
        float lastLeft = left.back(), lastRight = right.back();
        int before = output->status().count;
        std::tie(left, right) = render(*output, 480);
        if (before - output->status().count == 958) {
            EXPECT_EQ(left[0], lastLeft);
            EXPECT_EQ(right[0], lastRight);
            EXPECT_FLOAT_EQ(left[1], lastLeft + 1.0f / 32768) << "then the ring carries on where it was";
            return;
        }
        EXPECT_FLOAT_EQ(left[0], lastLeft + 1.0f / 32768);
    }
    FAIL() << "no frame was repeated";
}

TEST_F(AudioOutputTest, GainAppliesToSamplesWrittenAfterIt) {
    auto output = runningOutput();
    writeSamples(*output, 1000, 16384);
    output->setGain(0.25f);
    writeSamples(*output, 1200, 16384);
    auto [left, right] = render(*output, 600);
    EXPECT_FLOAT_EQ(left[0], 0.5f);
    EXPECT_FLOAT_EQ(left[499], 0.5f);
    EXPECT_FLOAT_EQ(left[500], 0.125f);
}

TEST_F(AudioOutputTest, AStopLetsTheEngineGoAfterTwoSecondsUnlessAStartComesFirst) {
    auto output = runningOutput();
    writeSamples(*output, 500);
    output->stop();
    clock->advance(1500ms);
    EXPECT_TRUE(output->hasEngine());
    output->start();
    EXPECT_EQ(output->status().count, 0) << "a start clears the ring";
    clock->advance(3s);
    EXPECT_TRUE(output->hasEngine());
    EXPECT_TRUE(output->status().running);

    output->stop();
    clock->advance(1999ms);
    EXPECT_TRUE(output->hasEngine());
    clock->advance(1ms);
    EXPECT_FALSE(output->hasEngine());
    EXPECT_FALSE(output->status().running);
    EXPECT_EQ(system->runningEngines(), 0u);
}

TEST_F(AudioOutputTest, TheDevicePullsWhatTheGuestWroteInVirtualTime) {
    auto output = runningOutput();
    // 1 ms packets of a ramp, as the guest's USB frames deliver them, against 512-frame pulls.
    for (int ms = 0; ms < 200; ++ms) {
        std::vector<int16_t> packet;
        for (int i = 0; i < 48; ++i) packet.insert(packet.end(), {int16_t(ms * 48 + i), int16_t(-(ms * 48 + i))});
        output->write(pcm(packet));
        clock->advance(1ms);
    }
    std::vector<float> played = system->played();
    ASSERT_GT(played.size(), 2u * 48 * 150);
    // Silence until the fill target, then the ramp in order with no gaps.
    size_t first = 0;
    while (first < played.size() && played[first] == 0.0f) first += 2;
    ASSERT_LT(first, played.size());
    int previous = int(std::lround(played[first] * 32768));
    int steps = 0;
    for (size_t i = first + 2; i < played.size(); i += 2) {
        int value = int(std::lround(played[i] * 32768));
        EXPECT_FLOAT_EQ(played[i + 1], -played[i]);
        if (value != previous + 1) ++steps;
        previous = value;
    }
    EXPECT_LE(steps, 2) << "only drift slips break the ramp";
}

TEST_F(AudioOutputTest, AChangedOutputRestartsAndAMissingOneIsRetriedEverySecond) {
    auto output = runningOutput();
    testing::internal::CaptureStderr();
    system->setOutputDevice(std::nullopt);
    settle();
    EXPECT_FALSE(output->hasEngine());
    clock->advance(5s);
    EXPECT_FALSE(output->hasEngine());
    system->setOutputDevice(audio::SimulatedSystem::OutputDevice{44100, 441});
    clock->advance(1s);
    EXPECT_TRUE(output->hasEngine());
    EXPECT_TRUE(output->status().running);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(trace, "[audio] the Mac's output changed"), 1);
    EXPECT_EQ(countLines(trace, "[audio] no sound output: There is no sound output device."), 1)
        << "retries are silent:\n"
        << trace;
}

TEST_F(AudioOutputTest, AFailedStartIsTracedAndNotRetried) {
    system->setOutputDevice(std::nullopt);
    auto output = AudioOutput::make();
    testing::internal::CaptureStderr();
    output->start();
    settle();
    clock->advance(5s);
    system->setOutputDevice(audio::SimulatedSystem::OutputDevice{});
    clock->advance(5s);
    EXPECT_FALSE(output->hasEngine());
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(trace, "no sound output: "), 1);
}

TEST_F(AudioOutputTest, ShutdownIsFinal) {
    auto output = runningOutput();
    output->shutdown();
    settle();
    EXPECT_FALSE(output->hasEngine());
    output->start();
    settle();
    EXPECT_FALSE(output->hasEngine());
    EXPECT_TRUE(output->status().isShutDown);
    writeSamples(*output, 192);
    EXPECT_EQ(output->status().count, 0);
}

class AudioInputTest : public AudioTest {};

std::vector<int16_t> read(AudioInput& input, size_t n) {
    std::vector<int16_t> result(n, 7);
    input.read(result);
    return result;
}

TEST_F(AudioInputTest, ReadsWaitForThePrimingFillThenDrainTheRing) {
    auto input = AudioInput::make(false);
    std::vector<int16_t> chunk(1000);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = int16_t(i + 1);
    input->append(chunk);
    EXPECT_EQ(read(*input, 48), std::vector<int16_t>(48, 0)) << "1000 held, priming needs 1960";
    EXPECT_EQ(input->status().count, 1000);
    input->append(chunk);
    std::vector<int16_t> first = read(*input, 48);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[47], 48);
    EXPECT_TRUE(input->status().primed);
    std::vector<int16_t> rest = read(*input, 2000);
    EXPECT_EQ(rest[951], 1000);
    EXPECT_EQ(rest[1951], 1000);
    EXPECT_EQ(rest[1952], 0) << "zeros where the ring ran short";
    EXPECT_FALSE(input->status().primed);
    input->append(chunk);
    EXPECT_EQ(read(*input, 48), std::vector<int16_t>(48, 0)) << "primes again from the start";
}

TEST_F(AudioInputTest, AppendTrimsLatencyAndAFullRingDropsTheOldest) {
    auto input = AudioInput::make(false);
    std::vector<int16_t> chunk(1024, 5);
    for (int i = 0; i < 5; ++i) input->append(chunk);
    EXPECT_EQ(input->status().count, 5120);
    input->append(chunk);  // 6144 > 2 × 1024 + 3360
    EXPECT_EQ(input->status().count, 2 * 1024 + 960);

    auto full = AudioInput::make(false);
    std::vector<int16_t> second(48100);
    for (size_t i = 0; i < second.size(); ++i) second[i] = int16_t(i % 30000);
    full->append(second);
    EXPECT_EQ(full->status().count, 48000);
    EXPECT_EQ(full->status().largestChunk, 24000);
    EXPECT_EQ(read(*full, 1)[0], 100);
}

TEST_F(AudioInputTest, TheTestToneNeedsNoPermission) {
    system->setCaptureAllowed(false);
    auto input = AudioInput::make(true);
    input->start();
    settle();
    EXPECT_TRUE(input->hasToneTimer());
    clock->advance(200ms);
    EXPECT_EQ(system->captureRequests(), 0u);
    EXPECT_EQ(input->status().largestChunk, 4800);
    std::vector<int16_t> tone = read(*input, 4800);
    // 440 Hz of amplitude 8000: 880 zero crossings a second.
    int peak = 0, crossings = 0;
    for (size_t i = 0; i < tone.size(); ++i) {
        peak = std::max(peak, std::abs(int(tone[i])));
        if (i && (tone[i - 1] < 0) != (tone[i] < 0)) ++crossings;
    }
    EXPECT_GE(peak, 7990);
    EXPECT_LE(peak, 8000);
    EXPECT_NEAR(crossings, 88, 2);
    input->stop();
    settle();
    EXPECT_FALSE(input->hasToneTimer());
    EXPECT_GT(input->status().count, 0) << "the ring keeps its samples until the next start";
}

TEST_F(AudioInputTest, HostInputIsConvertedToMonoAt48kHz) {
    system->setInputDevice(audio::SimulatedSystem::InputDevice{44100, 2, audio::SimulatedSystem::Signal::tone, 1000, 0.5f});
    auto input = AudioInput::make(false);
    input->start();
    settle();
    EXPECT_EQ(system->captureRequests(), 1u);
    EXPECT_TRUE(input->hasEngine());
    clock->advance(500ms);
    AudioInput::Status status = input->status();
    EXPECT_NEAR(status.largestChunk, 1114, 2) << "1024 frames at 44.1 kHz";
    std::vector<int16_t> samples = read(*input, 960);
    int peak = 0, crossings = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        peak = std::max(peak, std::abs(int(samples[i])));
        if (i && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(peak, 16384, 300);
    EXPECT_NEAR(crossings, 40, 2) << "1 kHz over 20 ms";
    input->stop();
    settle();
    EXPECT_FALSE(input->hasEngine());
    EXPECT_EQ(system->runningEngines(), 0u);
}

TEST_F(AudioInputTest, ARefusedMicrophoneIsTracedOncePerStart) {
    system->setCaptureAllowed(false);
    auto input = AudioInput::make(false);
    testing::internal::CaptureStderr();
    input->start();
    settle();
    input->start();
    settle();
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(trace, "[audio] no microphone: this Mac didn't allow it"), 2);
    EXPECT_FALSE(input->hasEngine());
    EXPECT_EQ(read(*input, 48), std::vector<int16_t>(48, 0));
}

TEST_F(AudioInputTest, AChangedInputRestartsAndAMissingOneIsRetried) {
    auto input = AudioInput::make(false);
    input->start();
    settle();
    ASSERT_TRUE(input->hasEngine());
    testing::internal::CaptureStderr();
    system->setInputDevice(std::nullopt);
    settle();
    EXPECT_FALSE(input->hasEngine());
    clock->advance(3s);
    system->setInputDevice(audio::SimulatedSystem::InputDevice{});
    clock->advance(1s);
    EXPECT_TRUE(input->hasEngine());
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(trace, "[audio] the Mac's input changed"), 1);
    EXPECT_EQ(countLines(trace, "[audio] no microphone input"), 1);
    input->shutdown();
    settle();
    EXPECT_FALSE(input->hasEngine());
    input->start();
    settle();
    EXPECT_FALSE(input->hasEngine()) << "shutdown is final";
}

TEST_F(AudioInputTest, AStartThatLostItsGenerationDoesNothing) {
    auto input = AudioInput::make(false);
    input->start();
    input->stop();  // before the permission's answer arrives
    settle();
    EXPECT_FALSE(input->hasEngine());
    EXPECT_EQ(system->runningEngines(), 0u);
}

}  // namespace
}  // namespace korvane
