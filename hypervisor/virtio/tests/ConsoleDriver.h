#pragma once
// The guest's console driver over FakeGuest rings: posts receive buffers, sends control messages
// and port data, and collects what the device returned in the used rings.
#include "hypervisor/virtio/VirtioConsole.h"
#include "hypervisor/virtio/tests/FakeGuest.h"
#include "hypervisor/virtio/tests/VirtioDriver.h"

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

struct ControlMessage {
    uint32_t id = 0;
    uint16_t event = 0;
    uint16_t value = 0;
    std::string payload;
    bool operator==(const ControlMessage&) const = default;
};

class ConsoleDriver {
public:
    ConsoleDriver(VirtioConsole& console, FakeGuest& guest) : m_console(console), m_guest(guest), m_driver(console, guest) {
        m_queues = m_driver.start(64);
    }

    const Virtqueue& queue(int index) const { return m_queues[size_t(index)]; }
    VirtioDriver& transport() { return m_driver; }

    // One writable buffer of length bytes on a receive queue.
    void postReceive(int index, uint32_t length, bool notify = true) {
        offer(index, {{allocate(length), length, DescriptorWrite, 0}});
        if (notify) m_driver.notify(uint16_t(index));
    }
    void sendControl(uint32_t id, uint16_t event, uint16_t value) {
        uint8_t message[8];
        std::memcpy(message, &id, 4);
        std::memcpy(message + 4, &event, 2);
        std::memcpy(message + 6, &value, 2);
        send(3, std::string(reinterpret_cast<char*>(message), 8));
    }
    void send(int index, const std::string& bytes) {
        uint64_t at = allocate(uint32_t(bytes.size()));
        m_guest.write(at, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        offer(index, {{at, uint32_t(bytes.size()), 0, 0}});
        m_driver.notify(uint16_t(index));
    }
    void sendPort(uint32_t port, const std::string& bytes) { send(int(2 * port + 3), bytes); }

    // Buffers the device returned on a queue since the last call, as (bytes written) strings.
    std::vector<std::string> takeUsed(int index) {
        std::vector<std::string> out;
        const Virtqueue& q = queue(index);
        uint16_t used = m_guest.usedIndex(q);
        for (uint16_t& seen = m_seen[index]; seen != used; ++seen) {
            UsedElement e = m_guest.used(q, seen);
            auto bytes = m_guest.read(m_buffers[{index, e.head}], e.length);
            out.emplace_back(bytes.begin(), bytes.end());
        }
        return out;
    }
    std::vector<ControlMessage> takeControl() {
        std::vector<ControlMessage> out;
        for (const std::string& m : takeUsed(2)) {
            ControlMessage c;
            std::memcpy(&c.id, m.data(), 4);
            std::memcpy(&c.event, m.data() + 4, 2);
            std::memcpy(&c.value, m.data() + 6, 2);
            c.payload = m.substr(8);
            out.push_back(c);
        }
        return out;
    }
    // Everything the port's receive queue delivered, waiting up to a few seconds for text to end
    // with a line feed (lines sent from other threads).
    std::string receivedText(uint32_t port, bool waitForLine = false) {
        std::string text;
        for (int i = 0; i < 5000; ++i) {
            for (const std::string& piece : takeUsed(int(2 * port + 2))) {
                text += piece;
                postReceive(int(2 * port + 2), 64 * 1024);
            }
            if (!waitForLine || (!text.empty() && text.back() == '\n')) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return text;
    }
    // Opens a port as the guest's driver does: device ready, port ready, port open.
    void openPort(uint32_t port) {
        sendControl(port, 3, 1);
        sendControl(port, 6, 1);
    }

private:
    uint64_t allocate(uint32_t length) {
        uint64_t at = m_next;
        m_next += (uint64_t(length) + 0x40 + 63) & ~uint64_t(63);  // gaps between buffers
        if (m_next > ramBase + (12 << 20)) m_next = ramBase + 0x100000, at = m_next, m_next += (uint64_t(length) + 0x40 + 63) & ~uint64_t(63);
        return at;
    }
    void offer(int index, std::vector<Descriptor> chain) {
        const Virtqueue& q = queue(index);
        uint16_t head = uint16_t(m_heads[index]++ % q.size);
        m_guest.setDescriptor(q, head, chain[0]);
        m_buffers[{index, head}] = chain[0].address;
        m_guest.offer(q, head);
    }

    VirtioConsole& m_console;
    FakeGuest& m_guest;
    VirtioDriver m_driver;
    std::vector<Virtqueue> m_queues;
    uint64_t m_next = ramBase + 0x100000;
    std::map<int, uint32_t> m_heads;
    std::map<int, uint16_t> m_seen;
    std::map<std::pair<int, uint16_t>, uint64_t> m_buffers;
};

}  // namespace korvane::testing
