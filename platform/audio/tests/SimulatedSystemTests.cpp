#include "platform/audio/SimulatedSystem.h"

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace audio {
namespace {

using namespace std::chrono_literals;

class SimulatedSystemTest : public testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
};

TEST_F(SimulatedSystemTest, OutputPullsOnTheDeviceClockAndRecordsWhatWasPlayed) {
    struct Case {
        double deviceRate;
        uint32_t bufferFrames;
        double speed;
        int pulls;          // in 130 ms of virtual time
        int framesPerPull;  // at the source's 48 kHz
    };
    for (Case c : {Case{48000, 512, 1.0, 12, 512}, Case{48000, 256, 2.0, 48, 256}, Case{96000, 1024, 1.0, 12, 512}}) {
        SCOPED_TRACE(testing::Message() << c.deviceRate << " Hz, " << c.bufferFrames << " frames, speed " << c.speed);
        auto system = std::make_shared<SimulatedSystem>(
            SimulatedSystem::Settings{SimulatedSystem::OutputDevice{c.deviceRate, c.bufferFrames, c.speed}});
        auto engine = system->makeEngine();
        std::atomic<int> calls = 0;
        std::atomic<uint32_t> lastFrames = 0;
        engine->attachSource(*Format::standard(48000, 2), [&](uint32_t frames, std::span<float* const> buffers) {
            ASSERT_EQ(buffers.size(), 2u);
            for (uint32_t i = 0; i < frames; ++i) {
                buffers[0][i] = 0.25f;
                buffers[1][i] = -0.5f;
            }
            lastFrames = frames;
            ++calls;
        });
        engine->start();
        EXPECT_EQ(system->runningEngines(), 1u);
        clock->advance(130ms);
        EXPECT_EQ(calls, c.pulls);
        EXPECT_EQ(int(lastFrames), c.framesPerPull);
        std::vector<float> played = system->played();
        ASSERT_EQ(played.size(), size_t(2 * c.pulls * c.framesPerPull));
        EXPECT_EQ(played[0], 0.25f);
        EXPECT_EQ(played[1], -0.5f);
        engine->stop();
        clock->advance(128ms);
        EXPECT_EQ(calls, c.pulls) << "no pull after stop";
        EXPECT_EQ(system->runningEngines(), 0u);
    }
}

TEST_F(SimulatedSystemTest, StartFailsWithoutTheDeviceItNeeds) {
    auto system = std::make_shared<SimulatedSystem>(SimulatedSystem::Settings{std::nullopt, std::nullopt});
    auto output = system->makeEngine();
    output->attachSource(*Format::standard(48000, 2), [](uint32_t, std::span<float* const>) {});
    try {
        output->start();
        FAIL() << "started without an output device";
    } catch (const Error& error) {
        EXPECT_EQ(error.localizedDescription(), "There is no sound output device.");
    }
    auto input = system->makeEngine();
    EXPECT_EQ(input->inputFormat().sampleRate, 0);
    input->installTap(1024, [](const PCMBuffer&) {});
    EXPECT_THROW(input->start(), Error);
    EXPECT_THROW(system->makeEngine()->start(), Error) << "an engine with nothing to do";
}

TEST_F(SimulatedSystemTest, RemovingADeviceStopsItsEnginesAndTellsThem) {
    auto system = std::make_shared<SimulatedSystem>();
    auto output = system->makeEngine();
    auto input = system->makeEngine();
    std::atomic<int> outputNotices = 0, inputNotices = 0;
    output->attachSource(*Format::standard(48000, 2), [](uint32_t, std::span<float* const>) {});
    output->setConfigurationChangeHandler([&] { ++outputNotices; });
    input->installTap(1024, [](const PCMBuffer&) {});
    input->setConfigurationChangeHandler([&] { ++inputNotices; });
    output->start();
    input->start();

    system->setOutputDevice(std::nullopt);
    EXPECT_FALSE(output->isRunning());
    EXPECT_TRUE(input->isRunning()) << "the input device is still there";
    EXPECT_EQ(outputNotices, 1);
    EXPECT_EQ(inputNotices, 1) << "every running engine hears of a change";
    EXPECT_THROW(output->start(), Error);

    system->setOutputDevice(SimulatedSystem::OutputDevice{44100, 441});
    EXPECT_NO_THROW(output->start());
    system->setInputDevice(SimulatedSystem::InputDevice{44100, 2});
    EXPECT_FALSE(input->isRunning());
    EXPECT_EQ(input->inputFormat(), *Format::standard(44100, 2));
}

TEST_F(SimulatedSystemTest, InputPushesATonePerTapBuffer) {
    SimulatedSystem::InputDevice device{44100, 2, SimulatedSystem::Signal::tone, 441, 0.5f};
    auto system = std::make_shared<SimulatedSystem>(SimulatedSystem::Settings{std::nullopt, device});
    auto engine = system->makeEngine();
    std::mutex lock;
    std::vector<float> left;
    int buffers = 0;
    engine->installTap(441, [&](const PCMBuffer& buffer) {
        std::lock_guard guard(lock);
        ++buffers;
        EXPECT_EQ(buffer.format(), *Format::standard(44100, 2));
        EXPECT_EQ(buffer.frameLength(), 441u);
        left.insert(left.end(), buffer.floatChannel(0), buffer.floatChannel(0) + buffer.frameLength());
        EXPECT_EQ(buffer.floatChannel(1)[7], buffer.floatChannel(0)[7]);
    });
    engine->start();
    clock->advance(100ms);
    engine->stop();
    std::lock_guard guard(lock);
    EXPECT_EQ(buffers, 10);
    ASSERT_EQ(left.size(), 4410u);
    // 441 Hz at 44.1 kHz: one period every 100 samples, amplitude 0.5.
    EXPECT_NEAR(left[25], 0.5f, 1e-4);
    EXPECT_NEAR(left[125], 0.5f, 1e-3);
    EXPECT_NEAR(left[75], -0.5f, 1e-4);
}

TEST_F(SimulatedSystemTest, CaptureAccessIsAnsweredLaterAsSet) {
    auto system = std::make_shared<SimulatedSystem>();
    for (bool allowed : {true, false}) {
        system->setCaptureAllowed(allowed);
        dispatch::Semaphore answered(0);
        std::atomic<bool> granted = !allowed;
        system->requestCaptureAccess([&](bool answer) {
            granted = answer;
            answered.signal();
        });
        answered.wait();
        EXPECT_EQ(granted, allowed);
    }
    EXPECT_EQ(system->captureRequests(), 2u);
}

TEST(AudioSystem, TheProcessHasASimulatedSystemUntilAnotherIsInstalled) {
    auto first = currentSystem();
    ASSERT_TRUE(first);
    EXPECT_EQ(currentSystem(), first);
    auto other = std::make_shared<SimulatedSystem>();
    {
        ScopedSystem scoped(other);
        EXPECT_EQ(currentSystem(), other);
    }
    EXPECT_EQ(currentSystem(), first);
}

}  // namespace
}  // namespace audio
