#pragma once
// A guest display driver's side of the virtio GPU: it negotiates features and sets up both queues
// through BAR 4, then sends one request at a time as a chain (request buffers, then a response
// buffer) in GuestRAM, notifies and reads back what the device wrote. Requests are built as the
// guest lays them out: little-endian fields after the 24-byte control header.
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/gpu/tests/GuestRAM.h"
#include "hypervisor/virtio/Virtqueue.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane::testing {

class Request {
public:
    explicit Request(uint32_t type, uint32_t flags = 0, uint64_t fence = 0) : m_bytes(24, 0) {
        at32(0, type);
        at32(4, flags);
        at64(8, fence);
    }
    Request& u32(uint32_t value) {
        m_bytes.resize(m_bytes.size() + 4);
        at32(m_bytes.size() - 4, value);
        return *this;
    }
    Request& u64(uint64_t value) {
        m_bytes.resize(m_bytes.size() + 8);
        at64(m_bytes.size() - 8, value);
        return *this;
    }
    // Cuts the request to `length` bytes (a guest that sends too few).
    Request& cut(size_t length) {
        m_bytes.resize(length);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    void at32(size_t offset, uint32_t value) { std::memcpy(m_bytes.data() + offset, &value, 4); }
    void at64(size_t offset, uint64_t value) { std::memcpy(m_bytes.data() + offset, &value, 8); }
    std::vector<uint8_t> m_bytes;
};

// The 2D command set's requests.
inline Request create2D(uint32_t id, uint32_t width, uint32_t height, uint32_t format = 2) {
    return Request(VirtioGPU::resourceCreate2D).u32(id).u32(format).u32(width).u32(height);
}
inline Request unref(uint32_t id) { return Request(VirtioGPU::resourceUnref).u32(id).u32(0); }
inline Request setScanout(uint32_t scanout, uint32_t id, uint32_t x = 0, uint32_t y = 0, uint32_t width = 0,
                          uint32_t height = 0) {
    return Request(VirtioGPU::setScanout).u32(x).u32(y).u32(width).u32(height).u32(scanout).u32(id);
}
inline Request flush(uint32_t id) { return Request(VirtioGPU::resourceFlush).u32(0).u32(0).u32(0).u32(0).u32(id).u32(0); }
inline Request transfer(uint32_t id, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint64_t offset = 0) {
    return Request(VirtioGPU::transferToHost2D).u32(x).u32(y).u32(width).u32(height).u64(offset).u32(id).u32(0);
}
inline Request attach(uint32_t id, const std::vector<VirtioGPU::BackingPiece>& pieces) {
    Request request(VirtioGPU::resourceAttachBacking);
    request.u32(id).u32(uint32_t(pieces.size()));
    for (const auto& piece : pieces) request.u64(piece.address).u32(piece.length).u32(0);
    return request;
}
inline Request detach(uint32_t id) { return Request(VirtioGPU::resourceDetachBacking).u32(id).u32(0); }
inline Request getEDID(uint32_t scanout) { return Request(VirtioGPU::getEDID).u32(scanout).u32(0); }
inline Request cursor(uint32_t type, uint32_t scanout, int32_t x, int32_t y, uint32_t id = 0, uint32_t hotX = 0,
                      uint32_t hotY = 0) {
    return Request(type).u32(scanout).u32(uint32_t(x)).u32(uint32_t(y)).u32(0).u32(id).u32(hotX).u32(hotY).u32(0);
}

class GPUDriver {
public:
    // Guest RAM from dataArea on is free for the test's pixels and backing.
    static constexpr uint64_t dataArea = ramBase + 0x100000;

    GPUDriver(VirtioGPU& gpu, GuestRAM& ram, uint64_t features = VirtioGPU::featureVersion1 | VirtioGPU::featureEDID)
        : m_gpu(gpu), m_ram(ram) {
        write(0x14, 1, 0);
        write(0x14, 1, 1 | 2);
        write(0x08, 4, 0);
        write(0x0C, 4, uint32_t(features));
        write(0x08, 4, 1);
        write(0x0C, 4, uint32_t(features >> 32));
        write(0x14, 1, 1 | 2 | 8);
        for (uint16_t q = 0; q < 2; ++q) {
            write(0x16, 2, q);
            m_size[q] = uint16_t(m_gpu.readBAR(4, 0x18, 2));
            const uint64_t area = ramBase + 0x10000 * uint64_t(q + 1);
            m_descriptors[q] = area;
            m_available[q] = area + 0x1000;
            m_used[q] = area + 0x2000;
            write(0x20, 8, m_descriptors[q]);
            write(0x28, 8, m_available[q]);
            write(0x30, 8, m_used[q]);
            write(0x1C, 2, 1);
        }
        write(0x14, 1, 1 | 2 | 4 | 8);
    }

    uint16_t queueSize(int queue) const { return m_size[queue]; }
    // How long send() waits for a chain the device completes on another thread.
    int patienceMilliseconds = 5000;
    void write(uint64_t offset, int width, uint64_t value) { m_gpu.writeBAR(4, offset, width, value); }
    void reset() { write(0x14, 1, 0); }

    // Sends the request on the queue with a response buffer of `capacity` bytes; answers the bytes
    // the device reported written. The request may be split into buffers of `piece` bytes.
    std::vector<uint8_t> send(int queue, const std::vector<uint8_t>& request, uint32_t capacity = 2048,
                              size_t piece = 0) {
        const uint64_t requestArea = ramBase + 0x40000, responseArea = ramBase + 0x80000;
        if (request.size() > 0x40000 || capacity > 0x40000) throw std::invalid_argument("request too large");
        std::memcpy(m_ram.at(requestArea), request.data(), request.size());
        std::memset(m_ram.at(responseArea), 0xEE, capacity);
        std::vector<Descriptor> chain;
        if (piece == 0) piece = std::max<size_t>(request.size(), 1);
        for (size_t at = 0; at < request.size(); at += piece)
            chain.push_back({requestArea + at, uint32_t(std::min(piece, request.size() - at)), DescriptorNext, 0});
        chain.push_back({responseArea, capacity, DescriptorWrite, 0});
        for (size_t i = 0; i < chain.size(); ++i) {
            if (i + 1 < chain.size()) chain[i].next = uint16_t(i + 1);
            std::memcpy(m_ram.at(m_descriptors[queue] + 16 * i), &chain[i], 16);
        }
        uint16_t available;
        std::memcpy(&available, m_ram.at(m_available[queue] + 2), 2);
        const uint16_t slot = uint16_t(available % m_size[queue]);
        const uint16_t head = 0;
        std::memcpy(m_ram.at(m_available[queue] + 4 + 2 * slot), &head, 2);
        available = uint16_t(available + 1);
        std::memcpy(m_ram.at(m_available[queue] + 2), &available, 2);
        write(0x3000 + 4 * uint64_t(queue), 2, uint64_t(queue));

        // A device with a 3D part answers on its renderer's thread, fenced commands once their
        // fence retires: wait for the used ring (at once for the 2D path).
        uint16_t used;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMilliseconds);
        while (true) {
            std::memcpy(&used, m_ram.at(m_used[queue] + 2), 2);
            if (used == available || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::yield();
        }
        if (used != available) throw std::runtime_error("the device didn't complete the chain");
        uint32_t element[2];
        std::memcpy(element, m_ram.at(m_used[queue] + 4 + 8 * uint64_t(slot)), 8);
        return std::vector<uint8_t>(m_ram.at(responseArea), m_ram.at(responseArea) + element[1]);
    }
    std::vector<uint8_t> control(const Request& request, uint32_t capacity = 2048) {
        return send(VirtioGPU::controlQueue, request.bytes(), capacity);
    }
    // The response type of a control request.
    uint32_t answer(const Request& request) {
        std::vector<uint8_t> bytes = control(request);
        if (bytes.size() < 4) throw std::runtime_error("a response shorter than its type");
        uint32_t type;
        std::memcpy(&type, bytes.data(), 4);
        return type;
    }

private:
    VirtioGPU& m_gpu;
    GuestRAM& m_ram;
    uint16_t m_size[2] = {};
    uint64_t m_descriptors[2] = {}, m_available[2] = {}, m_used[2] = {};
};

inline uint32_t word(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

}  // namespace korvane::testing
