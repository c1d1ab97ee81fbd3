#include "hypervisor/bluetooth/BluetoothFakeRadio.h"

#include "hypervisor/bluetooth/FakeHeartRateLink.h"
#include "platform/dispatch/TimerSource.h"

#include <cstdlib>
#include <string_view>

namespace korvane {
namespace {

void appendElement(std::vector<uint8_t>& data, uint8_t type, std::string_view text) {
    data.push_back(uint8_t(1 + text.size()));
    data.push_back(type);
    data.insert(data.end(), text.begin(), text.end());
}

}  // namespace

BluetoothFakeRadio::BluetoothFakeRadio() : m_queue("Korvane fake Bluetooth radio") {}

BluetoothFakeRadio::~BluetoothFakeRadio() = default;

const brisel::UUID& BluetoothFakeRadio::fakeDevice() {
    static const brisel::UUID device = [] {
        if (const char* text = std::getenv("KORVANE_BLUETOOTH_FAKE_DEVICE"))
            if (auto parsed = brisel::UUID::parse(text)) return *parsed;
        return *brisel::UUID::parse("42525A4C-4254-4641-4B45-485254000001");
    }();
    return device;
}

std::vector<uint8_t> BluetoothFakeRadio::advertisingData() {
    std::vector<uint8_t> data{0x02, 0x01, 0x06, 0x05, 0x03, 0x0D, 0x18, 0x0F, 0x18};
    appendElement(data, 0x09, "Brisel Heart Rate");
    return data;
}

std::vector<uint8_t> BluetoothFakeRadio::scanResponse() {
    std::vector<uint8_t> data{0x02, 0x0A, 0x00, 0x03, 0x19, 0x41, 0x03};
    appendElement(data, 0xFF, "\xFF\xFF" "Brisel");
    return data;
}

void BluetoothFakeRadio::startScan(std::function<void(BluetoothAdvertisement)> report) {
    m_queue.async([weak = weak_from_this(), report = std::move(report)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->m_scan) self->m_scan->cancel();
        self->m_scan = std::make_unique<dispatch::TimerSource>(self->m_queue);
        self->m_scan->setEventHandler([weak, report] {
            auto radio = weak.lock();
            if (!radio) return;
            ++radio->m_count;
            BluetoothAdvertisement advertisement;
            advertisement.device = fakeDevice();
            advertisement.connectable = true;
            advertisement.rssi = int8_t(-48 - radio->m_count % 7);
            advertisement.data = advertisingData();
            advertisement.scanResponse = scanResponse();
            if (report) report(std::move(advertisement));
        });
        self->m_scan->schedule(dispatch::Duration::zero(), std::chrono::milliseconds(200));
        self->m_scan->resume();
    });
}

void BluetoothFakeRadio::stopScan() {
    m_queue.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->m_scan) return;
        self->m_scan->cancel();
        self->m_scan.reset();
    });
}

void BluetoothFakeRadio::connect(const brisel::UUID& device, std::function<void(BluetoothConnection)> completion) {
    m_queue.async([weak = weak_from_this(), device, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self || device != fakeDevice()) return;
        self->m_pending.insert(device);
        self->m_queue.asyncAfter(std::chrono::milliseconds(100), [weak, device, completion] {
            auto radio = weak.lock();
            if (!radio || !radio->m_pending.erase(device)) return;
            if (completion) completion(std::shared_ptr<BluetoothLink>(std::make_shared<FakeHeartRateLink>()));
        });
    });
}

void BluetoothFakeRadio::cancelConnect(const brisel::UUID& device) {
    m_queue.async([weak = weak_from_this(), device] {
        if (auto self = weak.lock()) self->m_pending.erase(device);
    });
}

}  // namespace korvane
