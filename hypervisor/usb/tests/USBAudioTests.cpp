// The USB audio device: its descriptors and requests, mute and volume, the streams and the host's
// permissions, and its saved state.
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/tests/AudioTestSupport.h"
#include "foundation/PropertyList.h"

#include <cmath>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using brisel::PropertyList;

std::optional<Bytes> request(USBAudio& audio, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                             Bytes data = {}) {
    return audio.control(type, request, value, index, uint16_t(data.empty() ? 255 : data.size()), data);
}

void selectAlternate(USBAudio& audio, uint16_t interface, uint16_t alternate) {
    ASSERT_EQ(request(audio, 0x01, 0x0B, alternate, interface), Bytes{});
}

Bytes slice(const Bytes& bytes, size_t at, size_t length) {
    if (at + length > bytes.size()) return {};
    return Bytes(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + length));
}

class USBAudioTest : public AudioTest {};

TEST_F(USBAudioTest, DescriptorsFollowTheFunctions) {
    struct Case {
        bool speaker, microphone;
        uint8_t product;
        size_t length;
        Bytes header;
        const char* name;
    };
    const Case cases[] = {
        {true, true, 0x06, 184, {0x0A, 0x24, 0x01, 0x00, 0x01, 0x3E, 0x00, 0x02, 0x01, 0x02}, "Brisel Audio"},
        {true, false, 0x05, 110, {0x09, 0x24, 0x01, 0x00, 0x01, 0x28, 0x00, 0x01, 0x01}, "Brisel Speakers"},
        {false, true, 0x06, 100, {0x09, 0x24, 0x01, 0x00, 0x01, 0x1E, 0x00, 0x01, 0x01}, "Brisel Audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "speaker " << c.speaker << ", microphone " << c.microphone);
        USBAudio audio(c.speaker, c.microphone, true, true);
        EXPECT_EQ(audio.speed(), 1);
        Bytes device{0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x27, 0x06,
                     c.product, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
        EXPECT_EQ(request(audio, 0x80, 0x06, 0x0100, 0), device);
        EXPECT_EQ(request(audio, 0x81, 0x06, 0x0100, 0), device);
        auto set = request(audio, 0x80, 0x06, 0x0200, 0);
        ASSERT_TRUE(set);
        ASSERT_EQ(set->size(), c.length);
        uint8_t functions = uint8_t(c.speaker) + uint8_t(c.microphone);
        EXPECT_EQ(slice(*set, 0, 9), (Bytes{0x09, 0x02, uint8_t(c.length), 0x00, uint8_t(1 + functions), 0x01, 0x00,
                                            0xC0, 0x32}));
        EXPECT_EQ(slice(*set, 9, 9), (Bytes{0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00}));
        EXPECT_EQ(slice(*set, 18, c.header.size()), c.header);
        // Walk the set: every descriptor's length fits, and the endpoints are where they belong.
        std::vector<uint8_t> endpoints, streamingInterfaces;
        for (size_t at = 0; at < set->size();) {
            uint8_t length = (*set)[at];
            ASSERT_GE(length, 2);
            ASSERT_LE(at + length, set->size());
            if ((*set)[at + 1] == 0x05) endpoints.push_back((*set)[at + 2]);
            if ((*set)[at + 1] == 0x04 && (*set)[at + 3] == 1) streamingInterfaces.push_back((*set)[at + 2]);
            at += length;
        }
        std::vector<uint8_t> expectedEndpoints, expectedInterfaces;
        if (c.speaker) expectedEndpoints.push_back(0x01), expectedInterfaces.push_back(1);
        if (c.microphone) expectedEndpoints.push_back(0x82), expectedInterfaces.push_back(c.speaker ? 2 : 1);
        EXPECT_EQ(endpoints, expectedEndpoints);
        EXPECT_EQ(streamingInterfaces, expectedInterfaces);
        EXPECT_EQ(request(audio, 0x80, 0x06, 0x0300, 0), (Bytes{0x04, 0x03, 0x09, 0x04}));
        EXPECT_EQ(request(audio, 0x80, 0x06, 0x0301, 0), usbStringDescriptor("Brisel"));
        EXPECT_EQ(request(audio, 0x80, 0x06, 0x0302, 0), usbStringDescriptor(c.name));
        EXPECT_EQ(request(audio, 0x80, 0x06, 0x0303, 0), usbStringDescriptor("brisel-audio"));
        EXPECT_FALSE(request(audio, 0x80, 0x06, 0x0304, 0));
        EXPECT_FALSE(request(audio, 0x80, 0x06, 0x0400, 0));
        EXPECT_FALSE(request(audio, 0x82, 0x06, 0x0100, 0));
    }
    USBAudio both(true, true, true, true);
    auto set = *request(both, 0x80, 0x06, 0x0200, 0);
    EXPECT_EQ(slice(set, 0, 9), (Bytes{0x09, 0x02, 0xB8, 0x00, 0x03, 0x01, 0x00, 0xC0, 0x32}));
    EXPECT_EQ(slice(set, 80, 52),
              (Bytes{0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00,
                     0x00, 0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00, 0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80,
                     0xBB, 0x00, 0x09, 0x05, 0x01, 0x09, 0xC4, 0x00, 0x01, 0x00, 0x00, 0x07, 0x25, 0x01, 0x00, 0x00,
                     0x00, 0x00}));
}

TEST_F(USBAudioTest, StandardAndClassRequests) {
    USBAudio audio(true, true, true, true);
    const struct {
        uint8_t type, request;
        uint16_t value, index;
        Bytes data;
        std::optional<Bytes> answer;
    } cases[] = {
        {0x80, 0x00, 0, 0, {}, Bytes{0x01, 0x00}},
        {0x81, 0x00, 0, 1, {}, Bytes{0x00, 0x00}},
        {0x82, 0x00, 0, 0x82, {}, Bytes{0x00, 0x00}},
        {0x80, 0x08, 0, 0, {}, Bytes{0x00}},
        {0x00, 0x01, 1, 0, {}, Bytes{}},
        {0x00, 0x03, 1, 0, {}, Bytes{}},
        {0x00, 0x05, 3, 0, {}, Bytes{}},
        {0x02, 0x01, 0, 0x82, {}, Bytes{}},
        {0x02, 0x03, 0, 0x82, {}, Bytes{}},
        {0x02, 0x05, 0, 0, {}, std::nullopt},
        {0x81, 0x0A, 0, 1, {}, Bytes{0x00}},
        {0x81, 0x0A, 0, 2, {}, Bytes{0x00}},
        {0x01, 0x0B, 0, 7, {}, Bytes{}},                       // another interface: ignored
        {0x22, 0x01, 0x0100, 0x01, {0x44, 0xAC, 0x00}, Bytes{}},  // the rate is fixed
        {0xA2, 0x81, 0x0100, 0x82, {}, Bytes{0x80, 0xBB, 0x00}},
        {0xA2, 0x82, 0x0100, 0x82, {}, std::nullopt},
        {0xA1, 0x81, 0x0200, 0x0200, {}, Bytes{0x00, 0x00}},
        {0xA1, 0x82, 0x0200, 0x0200, {}, Bytes{0x00, 0xC4}},
        {0xA1, 0x83, 0x0200, 0x0200, {}, Bytes{0x00, 0x00}},
        {0xA1, 0x84, 0x0200, 0x0200, {}, Bytes{0x00, 0x01}},
        {0xA1, 0x81, 0x0100, 0x0200, {}, Bytes{0x00}},
        {0xA1, 0x84, 0x0100, 0x0200, {}, Bytes{0x00}},
        {0xA1, 0x81, 0x0300, 0x0200, {}, std::nullopt},  // no such control
        {0xA1, 0x81, 0x0200, 0x0300, {}, std::nullopt},  // no such entity
        {0xA1, 0x85, 0x0200, 0x0200, {}, std::nullopt},
        {0x21, 0x01, 0x0200, 0x0500, {0x00, 0x80}, Bytes{}},  // another entity: accepted, ignored
        {0x21, 0x01, 0x0300, 0x0200, {0x00}, std::nullopt},
        {0x21, 0x01, 0x0200, 0x0200, {0x00}, std::nullopt},  // a volume needs two bytes
        {0x21, 0x04, 0x0200, 0x0200, {0x00, 0x00}, std::nullopt},
        {0x40, 0x01, 0, 0, {}, std::nullopt},
        {0x80, 0x0A, 0, 0, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "type 0x" << int(c.type) << " request 0x" << int(c.request)
                                        << " value 0x" << c.value << " index 0x" << c.index);
        EXPECT_EQ(request(audio, c.type, c.request, c.value, c.index, c.data), c.answer);
    }
    USBAudio::Status status = audio.status();
    EXPECT_EQ(status.volume, 0);
    EXPECT_FALSE(status.muted);
    EXPECT_FALSE(status.streaming);
    EXPECT_EQ(request(audio, 0x00, 0x09, 1, 0), Bytes{});
    EXPECT_EQ(request(audio, 0x80, 0x08, 0, 0), Bytes{0x01});
}

TEST_F(USBAudioTest, VolumeIsClampedAndSetsTheGain) {
    USBAudio audio(true, false, true, true);
    const struct {
        double decibels;
        int16_t stored;
        float gain;
    } cases[] = {
        {5, 0, 1.0f}, {0, 0, 1.0f}, {-20, -5120, 0.1f}, {-70, -15360, 0.0f}, {-60, -15360, 0.0f},
        {-59.99, -15357, 0.0010014f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decibels);
        int16_t value = int16_t(std::lround(c.decibels * 256));
        ASSERT_EQ(request(audio, 0x21, 0x01, 0x0200, 0x0200, {uint8_t(uint16_t(value)), uint8_t(uint16_t(value) >> 8)}),
                  Bytes{});
        EXPECT_EQ(audio.status().volume, c.stored);
        EXPECT_EQ(request(audio, 0xA1, 0x81, 0x0200, 0x0200),
                  (Bytes{uint8_t(uint16_t(c.stored)), uint8_t(uint16_t(c.stored) >> 8)}));
        EXPECT_NEAR(audio.output().status().gain, c.gain, 1e-6);
    }
    EXPECT_GT(audio.output().status().gain, 0.001f);
}

TEST_F(USBAudioTest, MuteSilencesWithoutForgettingTheVolume) {
    USBAudio audio(true, false, true, true);
    request(audio, 0x21, 0x01, 0x0200, 0x0200, {0x00, 0xEC});  // -20 dB
    ASSERT_EQ(request(audio, 0x21, 0x01, 0x0100, 0x0200, {0x01}), Bytes{});
    EXPECT_TRUE(audio.status().muted);
    EXPECT_EQ(audio.output().status().gain, 0.0f);
    EXPECT_EQ(request(audio, 0xA1, 0x81, 0x0100, 0x0200), Bytes{0x01});
    EXPECT_EQ(request(audio, 0x21, 0x01, 0x0100, 0x0200, {}), Bytes{}) << "no data: unchanged, still answered";
    EXPECT_TRUE(audio.status().muted);
    ASSERT_EQ(request(audio, 0x21, 0x01, 0x0100, 0x0200, {0x00}), Bytes{});
    EXPECT_NEAR(audio.output().status().gain, 0.1f, 1e-6);
}

TEST_F(USBAudioTest, InterfacesStartAndStopTheHostSideAsAllowed) {
    USBAudio audio(true, true, true, true);
    testing::internal::CaptureStderr();
    selectAlternate(audio, 1, 1);
    selectAlternate(audio, 1, 1);
    settle();
    EXPECT_TRUE(audio.output().hasEngine());
    EXPECT_EQ(request(audio, 0x81, 0x0A, 0, 1), Bytes{0x01});
    selectAlternate(audio, 2, 1);
    settle();
    EXPECT_TRUE(audio.input().hasEngine());
    EXPECT_EQ(request(audio, 0x81, 0x0A, 0, 2), Bytes{0x01});
    EXPECT_EQ(system->captureRequests(), 1u);

    selectAlternate(audio, 2, 2);  // any setting but 1 turns the function off
    settle();
    EXPECT_FALSE(audio.input().hasEngine());
    EXPECT_EQ(request(audio, 0x81, 0x0A, 0, 2), Bytes{0x00});
    selectAlternate(audio, 1, 0);
    clock->advance(2s);
    EXPECT_FALSE(audio.output().hasEngine());
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(trace, "[audio] stream started"), 1) << "the same setting twice changes nothing";
    EXPECT_EQ(countLines(trace, "[audio] stream stopped"), 1);
    EXPECT_EQ(countLines(trace, "[audio] microphone started"), 1);
    EXPECT_EQ(countLines(trace, "[audio] microphone stopped"), 1);
}

TEST_F(USBAudioTest, PermissionsSwitchTheHostSideOnlyWhileTheGuestStreams) {
    USBAudio audio(true, true, false, false);
    auto setAllowed = [&](bool speaker, bool microphone) {
        std::lock_guard guard(audio.lock);
        audio.setAllowed(speaker, microphone);
    };
    setAllowed(true, true);
    setAllowed(false, false);
    settle();
    EXPECT_FALSE(audio.output().hasEngine()) << "nothing starts before the guest streams";
    EXPECT_EQ(system->captureRequests(), 0u);

    selectAlternate(audio, 1, 1);
    selectAlternate(audio, 2, 1);
    settle();
    EXPECT_FALSE(audio.output().hasEngine()) << "streaming, but sound may not leave";
    EXPECT_FALSE(audio.input().hasEngine());
    EXPECT_EQ(system->captureRequests(), 0u);

    setAllowed(true, true);
    settle();
    EXPECT_TRUE(audio.output().hasEngine());
    EXPECT_TRUE(audio.input().hasEngine());

    setAllowed(false, true);  // the machine pauses or the user withdraws the speaker
    clock->advance(2s);
    EXPECT_FALSE(audio.output().hasEngine());
    EXPECT_TRUE(audio.input().hasEngine());
    setAllowed(false, false);
    settle();
    EXPECT_FALSE(audio.input().hasEngine());
    EXPECT_EQ(system->runningEngines(), 0u);
}

TEST_F(USBAudioTest, SetConfigurationStopsBothStreams) {
    USBAudio audio(true, true, true, true);
    selectAlternate(audio, 1, 1);
    selectAlternate(audio, 2, 1);
    settle();
    ASSERT_EQ(request(audio, 0x00, 0x09, 1, 0), Bytes{});
    USBAudio::Status status = audio.status();
    EXPECT_FALSE(status.streaming);
    EXPECT_FALSE(status.recording);
    EXPECT_EQ(status.configuration, 1);
    clock->advance(2s);
    EXPECT_FALSE(audio.output().hasEngine());
    EXPECT_FALSE(audio.input().hasEngine());
}

TEST_F(USBAudioTest, SpeakerDataReachesTheOutputOnlyWhileAllowed) {
    USBAudio audio(true, false, false, false);
    selectAlternate(audio, 1, 1);
    settle();
    audio.send(1, pcm(std::vector<int16_t>(96, 100)));
    EXPECT_EQ(audio.output().status().count, 0) << "dropped while the speaker isn't allowed";
    {
        std::lock_guard guard(audio.lock);
        audio.setAllowed(true, false);
    }
    settle();
    bool completed = false;
    audio.transfer(1, pcm(std::vector<int16_t>(96, 100)), [&](bool success) { completed = success; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(audio.output().status().count, 96);
    audio.reset(0);
    EXPECT_TRUE(audio.status().streaming) << "a port reset keeps the streams";
}

TEST_F(USBAudioTest, MicrophonePacketsAreOneMillisecondAtMost) {
    system->setInputDevice(audio::SimulatedSystem::InputDevice{48000, 1, audio::SimulatedSystem::Signal::tone, 1000, 0.5f});
    USBAudio audio(true, true, true, true);
    EXPECT_FALSE(audio.receive(2, 96)) << "not recording";
    selectAlternate(audio, 2, 1);
    settle();
    EXPECT_FALSE(audio.receive(1, 96)) << "not the microphone's endpoint";
    EXPECT_EQ(audio.receive(2, 200)->size(), 96u);
    EXPECT_EQ(audio.receive(2, 95)->size(), 94u);
    EXPECT_EQ(audio.receive(2, -5)->size(), 0u);
    clock->advance(100ms);
    std::vector<int16_t> heard = samples(*audio.receive(2, 96));
    EXPECT_NE(heard, std::vector<int16_t>(48, 0)) << "the host's input reaches the guest";
    {
        std::lock_guard guard(audio.lock);
        audio.setAllowed(true, false);
    }
    EXPECT_EQ(audio.receive(2, 95), Bytes(95, 0));
}

TEST_F(USBAudioTest, TheGuestRecordsTheTestToneOrSilenceWhenTheMicrophoneIsRefused) {
    system->setCaptureAllowed(false);
    for (bool tone : {true, false}) {
        SCOPED_TRACE(tone ? "KORVANE_MIC_TONE set" : "the microphone refused");
        if (tone) setenv("KORVANE_MIC_TONE", "", 1);
        USBAudio audio(false, true, false, true);
        unsetenv("KORVANE_MIC_TONE");
        testing::internal::CaptureStderr();
        selectAlternate(audio, 1, 1);
        settle();
        clock->advance(300ms);
        std::vector<int16_t> heard;
        for (int packet = 0; packet < 100; ++packet) {
            std::vector<int16_t> more = samples(*audio.receive(2, 96));
            heard.insert(heard.end(), more.begin(), more.end());
        }
        std::string trace = testing::internal::GetCapturedStderr();
        int peak = 0, crossings = 0;
        for (size_t i = 0; i < heard.size(); ++i) {
            peak = std::max(peak, std::abs(int(heard[i])));
            if (i && (heard[i - 1] < 0) != (heard[i] < 0)) ++crossings;
        }
        if (tone) {
            EXPECT_GE(peak, 7990);
            EXPECT_LE(peak, 8000);
            EXPECT_NEAR(crossings, 88, 2) << "440 Hz over 100 ms";
            EXPECT_EQ(countLines(trace, "no microphone"), 0);
        } else {
            EXPECT_EQ(peak, 0);
            EXPECT_EQ(countLines(trace, "[audio] no microphone: this Mac didn't allow it"), 1);
        }
    }
    EXPECT_EQ(system->captureRequests(), 1u) << "the tone asks for no permission";
}

TEST_F(USBAudioTest, WithoutAMicrophoneItsInterfaceIs255) {
    USBAudio audio(true, false, true, true);
    selectAlternate(audio, 2, 1);
    settle();
    EXPECT_FALSE(audio.status().recording);
    EXPECT_FALSE(audio.status().streaming);
    selectAlternate(audio, 255, 1);
    EXPECT_FALSE(audio.status().recording) << "the device has no microphone";
    EXPECT_EQ(request(audio, 0x81, 0x0A, 0, 255), Bytes{0x00});

    USBAudio microphone(false, true, true, true);
    selectAlternate(microphone, 1, 1);
    EXPECT_TRUE(microphone.status().recording);
    EXPECT_FALSE(microphone.status().streaming);
    EXPECT_EQ(request(microphone, 0x81, 0x0A, 0, 1), Bytes{0x01});
}

TEST_F(USBAudioTest, SavedStateRoundTripStartsTheStreams) {
    USBAudio audio(true, true, true, true);
    request(audio, 0x00, 0x09, 1, 0);
    request(audio, 0x21, 0x01, 0x0200, 0x0200, {0x00, 0xEC});
    request(audio, 0x21, 0x01, 0x0100, 0x0200, {0x01});
    selectAlternate(audio, 1, 1);
    selectAlternate(audio, 2, 1);
    std::vector<uint8_t> saved = audio.saveState();

    PropertyList record = PropertyList::decode(saved);
    EXPECT_EQ(record.find("volume")->integer(), -5120);
    EXPECT_TRUE(record.find("recording")->boolean());

    USBAudio restored(true, true, true, true);
    restored.restoreState(saved);
    USBAudio::Status status = restored.status();
    EXPECT_EQ(status.configuration, 1);
    EXPECT_TRUE(status.streaming);
    EXPECT_TRUE(status.recording);
    EXPECT_TRUE(status.muted);
    EXPECT_EQ(status.volume, -5120);
    EXPECT_EQ(restored.output().status().gain, 0.0f);
    settle();
    EXPECT_TRUE(restored.output().hasEngine());
    EXPECT_TRUE(restored.input().hasEngine());
}

TEST_F(USBAudioTest, ASavedStateWithoutRecordingRestoresTheMicrophoneOff) {
    USBAudio audio(true, true, true, true);
    PropertyList record;
    record["configuration"] = PropertyList(int64_t(1));
    record["streaming"] = PropertyList(false);
    record["muted"] = PropertyList(false);
    record["volume"] = PropertyList(int64_t(-256));
    audio.restoreState(record.encode());
    EXPECT_FALSE(audio.status().recording);
    EXPECT_EQ(audio.status().volume, -256);
}

TEST_F(USBAudioTest, BadSavedStatesAreRefusedAndChangeNothing) {
    auto valid = [] {
        PropertyList record;
        record["configuration"] = PropertyList(int64_t(1));
        record["streaming"] = PropertyList(true);
        record["muted"] = PropertyList(true);
        record["volume"] = PropertyList(int64_t(-512));
        record["recording"] = PropertyList(true);
        return record;
    };
    const struct {
        const char* what;
        std::function<void(PropertyList&)> spoil;
    } cases[] = {
        {"configuration missing", [](PropertyList& r) { r = PropertyList(PropertyList::Dictionary{}); }},
        {"configuration 256", [](PropertyList& r) { r["configuration"] = PropertyList(int64_t(256)); }},
        {"configuration -1", [](PropertyList& r) { r["configuration"] = PropertyList(int64_t(-1)); }},
        {"configuration text", [](PropertyList& r) { r["configuration"] = PropertyList(std::string("1")); }},
        {"volume above 0 dB", [](PropertyList& r) { r["volume"] = PropertyList(int64_t(1)); }},
        {"volume below -60 dB", [](PropertyList& r) { r["volume"] = PropertyList(int64_t(-15361)); }},
        {"volume huge", [](PropertyList& r) { r["volume"] = PropertyList(int64_t(1) << 40); }},
        {"volume real", [](PropertyList& r) { r["volume"] = PropertyList(-2.5); }},
        {"streaming number", [](PropertyList& r) { r["streaming"] = PropertyList(int64_t(1)); }},
        {"muted missing", [](PropertyList& r) { r = PropertyList(PropertyList::Dictionary{{"configuration", PropertyList(int64_t(1))}, {"streaming", PropertyList(true)}, {"volume", PropertyList(int64_t(0))}}); }},
        {"recording text", [](PropertyList& r) { r["recording"] = PropertyList(std::string("yes")); }},
        {"not a dictionary", [](PropertyList& r) { r = PropertyList(PropertyList::Array{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        USBAudio audio(true, true, true, true);
        request(audio, 0x21, 0x01, 0x0200, 0x0200, {0x00, 0xEC});
        PropertyList record = valid();
        c.spoil(record);
        EXPECT_THROW(audio.restoreState(record.encode()), std::exception);
        USBAudio::Status status = audio.status();
        EXPECT_EQ(status.configuration, 0);
        EXPECT_FALSE(status.streaming);
        EXPECT_FALSE(status.recording);
        EXPECT_FALSE(status.muted);
        EXPECT_EQ(status.volume, -5120);
    }
    USBAudio audio(true, true, true, true);
    EXPECT_THROW(audio.restoreState(Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2}), std::exception);
    EXPECT_THROW(audio.restoreState(Bytes{}), std::exception);
    EXPECT_EQ(audio.status().volume, 0);
}

TEST_F(USBAudioTest, TearDownShutsTheHostSideDownForGood) {
    USBAudio audio(true, true, true, true);
    selectAlternate(audio, 1, 1);
    selectAlternate(audio, 2, 1);
    settle();
    audio.stopOutput();
    audio.stopInput();
    settle();
    EXPECT_FALSE(audio.output().hasEngine());
    EXPECT_FALSE(audio.input().hasEngine());
    {
        std::lock_guard guard(audio.lock);
        audio.setAllowed(false, false);
        audio.setAllowed(true, true);
    }
    settle();
    EXPECT_FALSE(audio.output().hasEngine());
    EXPECT_FALSE(audio.input().hasEngine());
    EXPECT_EQ(system->runningEngines(), 0u);
}

}  // namespace
}  // namespace korvane
