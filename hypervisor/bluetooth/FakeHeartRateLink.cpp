#include "hypervisor/bluetooth/FakeHeartRateLink.h"

#include "platform/dispatch/TimerSource.h"

namespace korvane {
namespace {

constexpr uint8_t readNotPermitted = 0x02;
constexpr uint8_t writeNotPermitted = 0x03;
constexpr uint8_t requestNotSupported = 0x06;
constexpr uint8_t controlPointNotSupported = 0x80;

BluetoothUUID uuid16(uint16_t value) { return BluetoothUUID({uint8_t(value), uint8_t(value >> 8)}); }
BluetoothUUID uuidText(const char* text) { return *BluetoothUUID::fromString(text); }
std::vector<uint8_t> utf8(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

FakeHeartRateLink::FakeHeartRateLink() : m_queue("Korvane fake heart-rate monitor") {}

FakeHeartRateLink::~FakeHeartRateLink() = default;

std::vector<BluetoothGATTService> FakeHeartRateLink::services() const {
    std::vector<BluetoothGATTService> services{
        {uuid16(0x180D),
         true,
         {{1, uuid16(0x2A37), 0x10, {{101, uuid16(0x2902)}}},
          {2, uuid16(0x2A38), 0x02, {}},
          {3, uuid16(0x2A39), 0x08, {}}}},
        {uuid16(0x180F), true, {{4, uuid16(0x2A19), 0x12, {{104, uuid16(0x2902)}}}}},
        {uuid16(0x180A), true, {{5, uuid16(0x2A29), 0x02, {}}, {6, uuid16(0x2A24), 0x02, {}}}},
        {uuidText("42525A4C-0001-4254-8000-00805F9B0001"),
         true,
         {{7, uuidText("42525A4C-0002-4254-8000-00805F9B0001"), 0x02, {{107, uuid16(0x2901)}}},
          {8, uuidText("42525A4C-0003-4254-8000-00805F9B0001"), 0x1C, {}}}},
    };
    std::lock_guard guard(m_lock);
    if (m_addedService) services.push_back({uuid16(0x1816), true, {{9, uuid16(0x2A5C), 0x02, {}}}});
    return services;
}

void FakeHeartRateLink::read(int64_t characteristic, ReadCompletion completion) {
    m_queue.async([weak = weak_from_this(), characteristic, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        std::variant<std::vector<uint8_t>, BluetoothATTError> result = BluetoothATTError{readNotPermitted};
        switch (characteristic) {
        case 2: result = std::vector<uint8_t>{0x01}; break;  // chest
        case 4: result = std::vector<uint8_t>{0x5A}; break;  // 90 percent
        case 5: result = utf8("Brisel"); break;
        case 6: result = utf8("Bluetooth spike"); break;
        case 7: {
            std::vector<uint8_t> value(300);
            for (size_t n = 0; n < value.size(); ++n) value[n] = uint8_t(n);
            result = std::move(value);
            break;
        }
        case 9: {
            std::lock_guard guard(self->m_lock);
            if (self->m_addedService) result = std::vector<uint8_t>{0x03, 0x00};
            break;
        }
        default: break;
        }
        completion(std::move(result));
    });
}

void FakeHeartRateLink::readDescriptor(int64_t descriptor, ReadCompletion completion) {
    m_queue.async([descriptor, completion = std::move(completion)] {
        if (descriptor == 107)
            completion(utf8("Long value"));
        else
            completion(BluetoothATTError{readNotPermitted});
    });
}

void FakeHeartRateLink::write(int64_t characteristic, std::vector<uint8_t> value, bool,
                              WriteCompletion completion) {
    m_queue.async([weak = weak_from_this(), characteristic, value = std::move(value),
                   completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        if (characteristic == 3) {
            // Only Reset Energy Expended is supported.
            completion(value == std::vector<uint8_t>{0x01} ? std::nullopt
                                                           : std::optional(BluetoothATTError{controlPointNotSupported}));
        } else if (characteristic == 8) {
            completion(std::nullopt);
            if (value == std::vector<uint8_t>{0xFF, 0x5C}) {
                {
                    std::lock_guard guard(self->m_lock);
                    self->m_addedService = true;
                }
                if (self->m_servicesChanged) self->m_servicesChanged();
            } else if (self->m_notifying.count(8) && self->m_notification) {
                self->m_notification(8, value);  // an echo
            }
        } else {
            completion(BluetoothATTError{writeNotPermitted});
        }
    });
}

void FakeHeartRateLink::writeDescriptor(int64_t, std::vector<uint8_t>, WriteCompletion completion) {
    m_queue.async([completion = std::move(completion)] { completion(BluetoothATTError{writeNotPermitted}); });
}

void FakeHeartRateLink::setNotify(int64_t characteristic, bool enabled, WriteCompletion completion) {
    m_queue.async([weak = weak_from_this(), characteristic, enabled, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        if (characteristic != 1 && characteristic != 4 && characteristic != 8) {
            completion(BluetoothATTError{requestNotSupported});
            return;
        }
        if (enabled)
            self->m_notifying.insert(characteristic);
        else
            self->m_notifying.erase(characteristic);
        completion(std::nullopt);
        if (characteristic == 4 && enabled && self->m_notification) self->m_notification(4, {0x5A});
        self->updateBeats();
    });
}

void FakeHeartRateLink::setHandlers(std::function<void(int64_t, std::vector<uint8_t>)> notification,
                                    std::function<void()>, std::function<void()> servicesChanged) {
    // The fake peripheral never goes away by itself: the disconnected handler is not kept.
    m_queue.async([weak = weak_from_this(), notification = std::move(notification),
                   servicesChanged = std::move(servicesChanged)] {
        auto self = weak.lock();
        if (!self) return;
        self->m_notification = notification;
        self->m_servicesChanged = servicesChanged;
    });
}

void FakeHeartRateLink::disconnect() {
    m_queue.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->m_connected = false;
        self->m_notifying.clear();
        self->updateBeats();
        self->m_notification = nullptr;
        self->m_servicesChanged = nullptr;
    });
}

void FakeHeartRateLink::updateBeats() {
    const bool wanted = m_connected && m_notifying.count(1);
    if (wanted && !m_beats) {
        m_beats = std::make_unique<dispatch::TimerSource>(m_queue);
        m_beats->setEventHandler([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->beat();
        });
        m_beats->schedule(std::chrono::seconds(1), std::chrono::seconds(1));
        m_beats->resume();
    } else if (!wanted && m_beats) {
        m_beats->cancel();
        m_beats.reset();
    }
}

void FakeHeartRateLink::beat() {
    ++m_beat;
    // Flags 00 (8-bit value), then a rate that wanders between 60 and 90 beats per minute.
    if (m_notification) m_notification(1, {0x00, uint8_t((m_beat * 7) % 31 + 60)});
}

}  // namespace korvane
