#include "hypervisor/usb/USBPassthroughDevice.h"

#include "platform/dispatch/VirtualClock.h"
#include "platform/usbhost/HostDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace korvane {
namespace {

using usbhost::ControlRequest;
using usbhost::ControlResult;
using usbhost::Error;
using usbhost::Failure;

// A host device that answers from a script, one result per request, and records what it was
// asked and when (on dispatch's clock).
class ScriptedHostDevice final : public usbhost::HostDevice {
public:
    std::string productName;
    usbhost::Speed busSpeed = usbhost::Speed::high;
    Bytes descriptor{0x12, 0x01, 0x10, 0x03, 0, 0, 0, 0x09, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    std::deque<ControlResult> script;
    ControlResult otherwise = ControlResult::success({});

    struct Call {
        ControlRequest request;
        uint16_t inLength;
        Bytes out;
        double at;
    };
    std::vector<Call> calls;
    int aborts = 0, closes = 0;

    std::string name() const override { return productName; }
    usbhost::Speed speed() const override { return busSpeed; }
    Bytes deviceDescriptor() const override { return descriptor; }
    ControlResult controlTransfer(const ControlRequest& request, uint16_t inLength, std::span<const uint8_t> out,
                                  std::chrono::milliseconds) override {
        calls.push_back({request, inLength, Bytes(out.begin(), out.end()),
                         std::chrono::duration<double>(dispatch::now().time_since_epoch()).count()});
        if (script.empty()) return otherwise;
        ControlResult result = script.front();
        script.pop_front();
        return result;
    }
    void abortTransfers() override { ++aborts; }
    void close() override { ++closes; }
};

ControlResult fails(Failure failure, uint32_t code) { return ControlResult::failure(Error{failure, code}); }

// Runs `work` on a thread while moving the virtual clock to each deadline it waits for.
template <class F>
auto inVirtualTime(const std::shared_ptr<dispatch::VirtualClock>& clock, F work) {
    std::atomic<bool> done{false};
    decltype(work()) result{};
    std::thread worker([&] {
        result = work();
        done = true;
    });
    while (!done) {
        if (auto deadline = clock->nextDeadline())
            clock->advanceTo(*deadline);
        else
            std::this_thread::yield();
    }
    worker.join();
    return result;
}

struct Fixture {
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped{clock};
    std::shared_ptr<ScriptedHostDevice> host = std::make_shared<ScriptedHostDevice>();
};

TEST(USBPassthrough, LabelAndSpeedComeFromTheHostDevice) {
    const struct {
        const char* name;
        usbhost::Speed speed;
        bool descriptor;
        const char* label;
        int guestSpeed;
        bool superSpeed;
    } cases[] = {
        {"Stick", usbhost::Speed::superSpeed, true, "Stick (1234:5678)", 3, true},
        {"", usbhost::Speed::high, true, "USB device (1234:5678)", 3, false},
        {"Keys", usbhost::Speed::low, false, "Keys (?)", 2, false},
        {"Dongle", usbhost::Speed::full, true, "Dongle (1234:5678)", 1, false},
        {"Fast", usbhost::Speed::superSpeedPlus, true, "Fast (1234:5678)", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto host = std::make_shared<ScriptedHostDevice>();
        host->productName = c.name;
        host->busSpeed = c.speed;
        if (!c.descriptor) host->descriptor.clear();
        USBPassthroughDevice device(host);
        EXPECT_EQ(device.label(), c.label);
        EXPECT_EQ(device.speed(), c.guestSpeed);
        EXPECT_EQ(device.isSuperSpeed(), c.superSpeed);
    }
}

TEST(USBPassthrough, WaitingForAnAnswerInVirtualTime) {
    const struct {
        const char* name;
        std::vector<ControlResult> script;
        ControlResult otherwise;
        bool answered;
        size_t tries;
        std::string trace;  // empty: no line
    } cases[] = {
        {"answers at once", {}, ControlResult::success({1, 0}), true, 1, ""},
        {"a stall is an answer", {fails(Failure::stalled, 0xfffffff7)}, ControlResult::success({}), true, 1, ""},
        {"answers on the fourth try",
         {fails(Failure::other, 1), fails(Failure::timeout, 2), fails(Failure::transactionTimeout, 3)},
         ControlResult::success({0, 0}),
         true,
         4,
         "[usb] Stick (1234:5678) answered after 0.15 s, on try 4\n"},
        {"gone", {fails(Failure::noDevice, 0xfffffffc)}, {}, false, 1,
         "[usb] Stick (1234:5678) didn't answer in 0.00 s (0xfffffffc), plugged in anyway\n"},
        {"closed after two tries", {fails(Failure::other, 5), fails(Failure::notOpen, 0x2cd)}, {}, false, 2,
         "[usb] Stick (1234:5678) didn't answer in 0.05 s (0x000002cd), plugged in anyway\n"},
        {"never answers", {}, fails(Failure::timeout, 0x2d6), false, 41,
         "[usb] Stick (1234:5678) didn't answer in 2.00 s (0x000002d6), plugged in anyway\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        fixture.host->productName = "Stick";
        fixture.host->script.assign(c.script.begin(), c.script.end());
        fixture.host->otherwise = c.otherwise;
        USBPassthroughDevice device(fixture.host);
        const double start = std::chrono::duration<double>(dispatch::now().time_since_epoch()).count();
        testing::internal::CaptureStderr();
        bool answered = inVirtualTime(fixture.clock, [&] { return device.waitForAnswer(2); });
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answered, c.answered);
        ASSERT_EQ(fixture.host->calls.size(), c.tries);
        for (size_t i = 0; i < c.tries; ++i) {
            const auto& call = fixture.host->calls[i];
            EXPECT_EQ(call.request.requestType, 0x80);
            EXPECT_EQ(call.request.request, 0);
            EXPECT_EQ(call.inLength, 2);
            EXPECT_NEAR(call.at - start, 0.05 * double(i), 1e-9) << "try " << i + 1;
        }
        if (c.trace.empty())
            EXPECT_EQ(trace, "");
        else
            EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    }
}

TEST(USBPassthrough, StandardRequestsAnsweredHereAndTheRestForwarded) {
    Fixture fixture;
    fixture.host->otherwise = ControlResult::success({1, 2, 3, 4, 5});
    USBPassthroughDevice device(fixture.host);
    EXPECT_EQ(device.control(0x00, 0x05, 7, 0, 0, {}), Bytes{});           // SET_ADDRESS
    EXPECT_EQ(device.control(0x02, 0x01, 0, 0x81, 0, {}), Bytes{});        // ENDPOINT_HALT
    EXPECT_TRUE(fixture.host->calls.empty());
    // A device-to-host answer is cut to wLength.
    EXPECT_EQ(device.control(0x80, 0x06, 0x0100, 0, 3, {}), (Bytes{1, 2, 3}));
    // Class and vendor requests go as they are; OUT ones carry their data's length.
    const Bytes out{9, 8, 7};
    EXPECT_EQ(device.control(0x21, 0x09, 0x0200, 1, 64, out), Bytes{});
    ASSERT_EQ(fixture.host->calls.size(), 2u);
    const auto& forwarded = fixture.host->calls[1];
    EXPECT_EQ(forwarded.request.requestType, 0x21);
    EXPECT_EQ(forwarded.request.request, 0x09);
    EXPECT_EQ(forwarded.request.value, 0x0200);
    EXPECT_EQ(forwarded.request.index, 1);
    EXPECT_EQ(forwarded.inLength, 0);
    EXPECT_EQ(forwarded.out, out);
}

TEST(USBPassthrough, FailedRequestsAreRetriedAsTheirFailureAllows) {
    const struct {
        const char* name;
        ControlResult failure;
        size_t tries;
        std::string line;
    } cases[] = {
        {"stalled", fails(Failure::stalled, 0xfffffff7), 1,
         "[usb] Stick (1234:5678): request c0 01 0002 0003 4 stalled\n"},
        {"timed out", fails(Failure::timeout, 0xfffffff9), 1,
         "[usb] Stick (1234:5678): request c0 01 0002 0003 4 failed (0xfffffff9)\n"},
        {"other", fails(Failure::other, 0xffffffff), 4,
         "[usb] Stick (1234:5678): request c0 01 0002 0003 4 failed (0xffffffff), 4 tries\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        fixture.host->productName = "Stick";
        fixture.host->otherwise = c.failure;
        USBPassthroughDevice device(fixture.host);
        testing::internal::CaptureStderr();
        auto answer = inVirtualTime(fixture.clock, [&] { return device.control(0xC0, 0x01, 2, 3, 4, {}); });
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(answer);
        EXPECT_EQ(fixture.host->calls.size(), c.tries);
        if (c.tries == 4) {
            EXPECT_NEAR(fixture.host->calls[3].at - fixture.host->calls[0].at, 0.15, 1e-9);
        }
        EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
    }
}

TEST(USBPassthrough, OnlyThirtyFailuresAreLogged) {
    Fixture fixture;
    fixture.host->otherwise = fails(Failure::stalled, 1);
    USBPassthroughDevice device(fixture.host);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 32; ++i) device.control(0xA1, 0x01, 0, 0, 8, {});
    std::string trace = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char c : trace) lines += c == '\n';
    EXPECT_EQ(lines, 30u);
    EXPECT_NE(trace.find("stalled; more failures aren't logged\n"), std::string::npos);
}

TEST(USBPassthrough, SuperSpeedDevicesDescribeThemselvesAsHighSpeed) {
    Fixture fixture;
    fixture.host->busSpeed = usbhost::Speed::superSpeed;
    // A configuration with one interface, a 1024-byte bulk endpoint and its companion.
    const Bytes configuration{0x09, 0x02, 0x1F, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
                              0x09, 0x04, 0x00, 0x00, 0x01, 0x08, 0x06, 0x50, 0x00,  //
                              0x07, 0x05, 0x81, 0x02, 0x00, 0x04, 0x00,              //
                              0x06, 0x30, 0x0F, 0x00, 0x00, 0x00};
    fixture.host->script = {ControlResult::success(Bytes(configuration.begin(), configuration.begin() + 9)),
                            ControlResult::success(configuration)};
    USBPassthroughDevice device(fixture.host);
    auto descriptor = device.control(0x80, 0x06, 0x0100, 0, 18, {});
    ASSERT_TRUE(descriptor);
    EXPECT_EQ((*descriptor)[2], 0x00);
    EXPECT_EQ((*descriptor)[3], 0x02);
    EXPECT_EQ((*descriptor)[7], 64);
    auto rewritten = device.control(0x80, 0x06, 0x0200, 0, 255, {});
    ASSERT_TRUE(rewritten);
    ASSERT_EQ(rewritten->size(), configuration.size() - 6);
    EXPECT_EQ((*rewritten)[2], configuration.size() - 6);
    EXPECT_EQ((*rewritten)[22], 0x00);
    EXPECT_EQ((*rewritten)[23], 0x02);
    ASSERT_EQ(fixture.host->calls.size(), 2u);
    EXPECT_EQ(fixture.host->calls[1].inLength, configuration.size());
}

TEST(USBPassthrough, HighSpeedDevicesDescriptorsAreForwarded) {
    Fixture fixture;
    fixture.host->otherwise = ControlResult::success({0x12, 0x01, 0x00, 0x02});
    USBPassthroughDevice device(fixture.host);
    EXPECT_EQ(device.control(0x80, 0x06, 0x0100, 0, 4, {}), (Bytes{0x12, 0x01, 0x00, 0x02}));
    EXPECT_EQ(fixture.host->calls.size(), 1u);
}

TEST(USBPassthrough, HighSpeedRewriteStopsAtBrokenDescriptors) {
    const Bytes zeroLength{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x00, 0x05};
    EXPECT_EQ(USBPassthroughDevice::highSpeedConfiguration(zeroLength),
              (Bytes{0x09, 0x02, 0x09, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32}));
    const Bytes overrun{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x07, 0x05, 0x81};
    EXPECT_EQ(USBPassthroughDevice::highSpeedConfiguration(overrun).size(), 9u);
    EXPECT_EQ(USBPassthroughDevice::highSpeedConfiguration(Bytes{0x03}), Bytes{});
    // An interrupt endpoint keeps its size.
    const Bytes interrupt{0x09, 0x02, 0x10, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x07, 0x05, 0x81, 0x03, 0x00, 0x04, 0x01};
    EXPECT_EQ(USBPassthroughDevice::highSpeedConfiguration(interrupt), interrupt);
}

TEST(USBPassthrough, DataWaitsForPipesAndStoppingReachesTheHost) {
    Fixture fixture;
    USBPassthroughDevice device(fixture.host);
    EXPECT_FALSE(device.receive(1, 64));
    bool outcome = true;
    device.transfer(2, Bytes{1, 2}, [&](bool success) { outcome = success; });
    EXPECT_FALSE(outcome);
    device.stopTransfers();
    {
        std::lock_guard guard(device.lock);
        device.close();
    }
    EXPECT_EQ(fixture.host->aborts, 1);
    EXPECT_EQ(fixture.host->closes, 1);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// A host device with one interface: alternate 0 without endpoints, alternate 1 with bulk IN 0x81,
// bulk OUT 0x02 and interrupt IN 0x83. Transfers wait for the test to complete them.
class PipeHostDevice final : public usbhost::HostDevice {
public:
    std::string name() const override { return "Pipes"; }
    usbhost::Speed speed() const override { return usbhost::Speed::high; }
    Bytes deviceDescriptor() const override { return {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1}; }
    ControlResult controlTransfer(const ControlRequest&, uint16_t, std::span<const uint8_t>, std::chrono::milliseconds) override {
        return ControlResult::success({});
    }
    void abortTransfers() override {}
    void close() override {}

    Bytes activeConfiguration() override {
        if (configuration == 0) return {};
        return {0x09, 0x02, 48, 0, 1, 1, 0, 0x80, 50,
                0x09, 0x04, 0, 0, 0, 0xFF, 0, 0, 0,
                0x09, 0x04, 0, 1, 3, 0xFF, 0, 0, 0,
                0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0,
                0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0,
                0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 4};
    }
    std::optional<Error> setConfiguration(uint8_t value) override {
        if (refuseConfiguration) return Error{Failure::other, 1};
        configuration = value;
        return std::nullopt;
    }
    std::optional<Error> claimInterface(uint8_t number) override {
        claimed.push_back(number);
        return std::nullopt;
    }
    void releaseInterface(uint8_t number) override { released.push_back(number); }
    std::optional<Error> setAlternateSetting(uint8_t interface, uint8_t alternate) override {
        alternates.push_back({interface, alternate});
        return std::nullopt;
    }
    bool submit(uint8_t endpoint, size_t inLength, Bytes out, TransferCompletion completion) override {
        submissions.push_back({endpoint, inLength, std::move(out), std::move(completion)});
        return true;
    }
    void abortEndpoint(uint8_t endpoint) override { aborted.push_back(endpoint); }
    std::optional<Error> clearHalt(uint8_t endpoint) override {
        cleared.push_back(endpoint);
        return std::nullopt;
    }

    struct Submission {
        uint8_t endpoint;
        size_t inLength;
        Bytes out;
        TransferCompletion completion;
    };
    uint8_t configuration = 0;
    bool refuseConfiguration = false;
    std::vector<uint8_t> claimed, released, aborted, cleared;
    std::vector<std::pair<uint8_t, uint8_t>> alternates;
    std::vector<Submission> submissions;
};

struct PipeFixture {
    PipeFixture() {
        device->setOnData([this] { ++dataCalls; });
        EXPECT_EQ(device->control(0x00, 0x09, 1, 0, 0, {}), Bytes{});
    }
    std::shared_ptr<PipeHostDevice> host = std::make_shared<PipeHostDevice>();
    std::shared_ptr<USBPassthroughDevice> device = std::make_shared<USBPassthroughDevice>(host);
    int dataCalls = 0;
};

TEST(USBPassthroughPipes, AlternateSettingsOpenTheirPipesAndReadsComeOneAtATime) {
    PipeFixture f;
    EXPECT_EQ(f.host->claimed, std::vector<uint8_t>{0});
    EXPECT_FALSE(f.device->receive(1, 512)) << "alternate 0 has no endpoints";
    EXPECT_TRUE(f.host->submissions.empty());
    EXPECT_EQ(f.device->control(0x01, 0x0B, 1, 0, 0, {}), Bytes{});
    EXPECT_EQ(f.host->alternates, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 1}}));
    EXPECT_FALSE(f.device->receive(1, 512));
    EXPECT_FALSE(f.device->receive(1, 512));
    ASSERT_EQ(f.host->submissions.size(), 1u) << "one read in flight";
    EXPECT_EQ(f.host->submissions[0].endpoint, 0x81);
    EXPECT_EQ(f.host->submissions[0].inLength, 512u);
    f.host->submissions[0].completion(std::nullopt, Bytes{1, 2, 3});
    EXPECT_EQ(f.dataCalls, 1);
    EXPECT_EQ(f.device->receive(1, 512), (Bytes{1, 2, 3}));
    EXPECT_FALSE(f.device->control(0x01, 0x0B, 1, 5, 0, {})) << "an interface that is not open stalls";
}

TEST(USBPassthroughPipes, FailedReadsStallOnceAndAResetDropsLateData) {
    PipeFixture f;
    f.device->control(0x01, 0x0B, 1, 0, 0, {});
    f.device->receive(3, 8);
    ASSERT_EQ(f.host->submissions.size(), 1u);
    f.host->submissions[0].completion(Error{Failure::stalled, 0xE000404F}, {});
    EXPECT_TRUE(f.device->isStalled(3));
    EXPECT_FALSE(f.device->isStalled(3)) << "reported once";
    EXPECT_EQ(f.device->control(0x02, 0x01, 0, 0x83, 0, {}), Bytes{});
    EXPECT_EQ(f.host->cleared, std::vector<uint8_t>{0x83});
    // A read in flight when the endpoint is reset: its data never reaches the guest.
    f.device->receive(1, 64);
    ASSERT_EQ(f.host->submissions.size(), 2u);
    f.device->reset(3);  // DCI 3: endpoint 1 IN
    EXPECT_EQ(f.host->aborted, std::vector<uint8_t>{0x81});
    f.host->submissions[1].completion(std::nullopt, Bytes{9});
    EXPECT_FALSE(f.device->receive(1, 64));
    ASSERT_EQ(f.host->submissions.size(), 3u) << "a new read started";
    // An aborted read is dropped without a stall.
    f.host->submissions[2].completion(Error{Failure::aborted, 0}, {});
    EXPECT_FALSE(f.device->isStalled(1));
}

TEST(USBPassthroughPipes, OutTransfersCompleteWithTheHostsResult) {
    PipeFixture f;
    f.device->control(0x01, 0x0B, 1, 0, 0, {});
    std::vector<bool> results;
    const Bytes data{7, 8};
    f.device->transfer(2, data, [&](bool ok) { results.push_back(ok); });
    ASSERT_EQ(f.host->submissions.size(), 1u);
    EXPECT_EQ(f.host->submissions[0].out, data);
    f.host->submissions[0].completion(std::nullopt, {});
    f.device->transfer(2, data, [&](bool ok) { results.push_back(ok); });
    f.host->submissions[1].completion(Error{Failure::stalled, 0}, {});
    f.device->transfer(5, data, [&](bool ok) { results.push_back(ok); });
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    // A new configuration gives the interfaces back; a refused one stalls.
    f.host->refuseConfiguration = true;
    EXPECT_FALSE(f.device->control(0x00, 0x09, 1, 0, 0, {}));
    EXPECT_EQ(f.host->released, std::vector<uint8_t>{0});
}

}  // namespace
}  // namespace korvane
