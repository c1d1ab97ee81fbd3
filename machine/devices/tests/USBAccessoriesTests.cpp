#include <gtest/gtest.h>

#include <map>

#include "machine/devices/USBAccessories.h"
#include "shared/observation/ObservedUpdate.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using usbaccessories::Accessory;

// The host's accessories, driven by the test.
class FakeHost final : public usbaccessories::Host, public std::enable_shared_from_this<FakeHost> {
public:
    struct Entry {
        Arrived arrived;
        Left left;
    };
    class Registration final : public usbaccessories::Watch {
    public:
        Registration(std::map<int, Entry>& entries, int id) : m_entries(entries), m_id(id) {}
        ~Registration() override { m_entries.erase(m_id); }

    private:
        std::map<int, Entry>& m_entries;
        int m_id;
    };
    std::unique_ptr<usbaccessories::Watch> watchPlugging(Arrived arrived, Left left) override {
        watches[++next] = {arrived, left};
        return std::make_unique<Registration>(watches, next);
    }
    std::unique_ptr<usbaccessories::Watch> registerListener(Arrived offered, Left withdrawn) override {
        listeners[++next] = {offered, withdrawn};
        return std::make_unique<Registration>(listeners, next);
    }
    void plug(const Accessory& accessory) {
        for (auto& [id, watch] : std::map<int, Entry>(watches)) watch.arrived(accessory);
        for (auto& [id, listener] : std::map<int, Entry>(listeners)) listener.arrived(accessory);
        dispatch::settle();
    }
    void unplug(const std::string& id) {
        for (auto& [key, watch] : std::map<int, Entry>(watches)) watch.left(id);
        for (auto& [key, listener] : std::map<int, Entry>(listeners)) listener.left(id);
        dispatch::settle();
    }
    std::map<int, Entry> watches, listeners;
    int next = 0;
};

class FakeMachine final : public USBAttacher {
public:
    void attach(const Accessory& accessory, std::function<void(Handle, std::optional<std::string>)> completion) override {
        if (freePorts == 0) return completion(nullptr, std::string("Every USB port of the machine is taken."));
        --freePorts;
        attached.push_back(accessory.id);
        completion(std::make_shared<std::string>(accessory.id), std::nullopt);
    }
    void detach(const Handle& handle) override {
        std::erase(attached, *std::static_pointer_cast<std::string>(handle));
        ++freePorts;
    }
    int freePorts = 2;
    std::vector<std::string> attached;
};

Accessory accessory(const std::string& id, const std::string& name, std::array<uint8_t, 3> klass = {0, 0, 0}) {
    Accessory a;
    a.id = id;
    a.name = name;
    a.interfaceClasses = {klass};
    return a;
}

class Accessories : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    std::shared_ptr<USBAccessories> usb = USBAccessories::make(host);
    int changes = 0;
    void SetUp() override { usb->onChange = [this] { ++changes; }; }
    void TearDown() override { usbaccessories::Capabilities::process() = {}; }
};

TEST_F(Accessories, WithoutTheEntitlementNothingListens) {
    usbaccessories::Capabilities::process().claimsAccessories = false;
    usb->startListening(machine, USBAccessories::HostKind::korvane);
    EXPECT_FALSE(usb->isListening);
    EXPECT_EQ(usb->problem(), "USB devices need a Brisel build signed with Claim USB Accessory.");
    EXPECT_TRUE(host->listeners.empty());
    EXPECT_TRUE(host->watches.empty());
}

TEST_F(Accessories, OfferedDevicesAreAttachedAndUnpluggedOnesLeave) {
    usb->startListening(machine, USBAccessories::HostKind::korvane);
    EXPECT_TRUE(usb->isListening);
    host->plug(accessory("1-4", "Dongle", {0xE0, 0x01, 0x01}));
    ASSERT_EQ(usb->devices().size(), 1u);
    EXPECT_EQ(usb->devices()[0], (USBAccessories::Device{"1-4", "Dongle", true}));
    ASSERT_TRUE(usb->plugged());
    EXPECT_EQ(usb->plugged()->name, "Dongle");
    host->plug(accessory("1-5", "Keyboard", {0x03, 0x01, 0x01}));
    EXPECT_FALSE(usb->devices()[1].isBluetooth);
    EXPECT_EQ(usb->plugged()->id, "1-5");
    // A third device finds no port: it is reported, the others stay.
    host->plug(accessory("1-6", "Stick"));
    EXPECT_EQ(usb->problem(), "Every USB port of the machine is taken.");
    EXPECT_EQ(usb->devices().size(), 2u);

    host->unplug("1-5");
    EXPECT_EQ(usb->plugged()->id, "1-6") << "another device's end leaves the plugged one";
    host->unplug("1-6");
    EXPECT_FALSE(usb->plugged());
    EXPECT_EQ(machine->attached, std::vector<std::string>{"1-4"});
    ASSERT_EQ(usb->devices().size(), 1u);

    // Dismissed, the plugged device is no longer waited for.
    host->plug(accessory("1-7", "Mouse"));
    usb->dismissPlugged();
    EXPECT_FALSE(usb->plugged());
    EXPECT_FALSE(usb->problem());
    EXPECT_GT(changes, 5);
}

TEST_F(Accessories, AnUpdateThatReadsTheDevicesRunsAgainWhenTheyChange) {
    std::vector<size_t> seen;
    ObservedUpdate update([&] { seen.push_back(usb->devices().size()); });
    usb->startListening(machine, USBAccessories::HostKind::korvane);
    host->plug(accessory("1-4", "A"));
    dispatch::settle();
    host->plug(accessory("1-5", "B"));
    dispatch::settle();
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
    update.cancel();
    host->unplug("1-5");
    dispatch::settle();
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Accessories, DetachAllAndReleaseAll) {
    usb->startListening(machine, USBAccessories::HostKind::korvane);
    host->plug(accessory("1-4", "A"));
    host->plug(accessory("1-5", "B"));
    changes = 0;
    bool done = false;
    usb->detachAll([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(machine->attached.empty());
    EXPECT_TRUE(usb->devices().empty());
    EXPECT_EQ(changes, 1);
    usb->detachAll(nullptr);
    EXPECT_EQ(changes, 1) << "nothing changed";
    usb->releaseAll(nullptr);
    EXPECT_EQ(changes, 2) << "release always reports";

    usb->isListening = false;
    bool stopped = false;
    usb->stopListening([&] { stopped = true; });
    dispatch::settle();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(host->listeners.empty());
    EXPECT_FALSE(host->watches.empty());
    usb->stopPlugWatch();
    EXPECT_TRUE(host->watches.empty());
    host->plug(accessory("1-8", "C"));
    EXPECT_TRUE(usb->devices().empty());
}

}  // namespace
}  // namespace brisel
