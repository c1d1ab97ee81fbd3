#include "hypervisor/gpu/Fuzzing.h"

#include "hypervisor/gpu/DisplayLayout.h"
#include "hypervisor/gpu/RamFramebuffer.h"
#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/virtio/Virtqueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <string_view>
#include <vector>

namespace korvane {

namespace {

constexpr uint64_t ramBase = 0x40000000;

void putBigEndian(uint8_t* at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8) at[i] = uint8_t(value);
}
uint64_t bigEndian(const uint8_t* at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | at[i];
    return value;
}

// Reads every byte an image claims, so a sanitizer sees any that lie outside its memory.
unsigned touch(const graphics::Image& image) {
    unsigned sum = 0;
    for (int64_t row = 0; row < image.height(); ++row)
        for (int64_t i = 0; i < image.width() * 4; ++i) sum += image.pixels()[row * image.stride() + i];
    return sum;
}

// A guest driver reduced to what the fuzz target needs: both queues set up through BAR 4, and one
// chain at a time (request buffers, then a response buffer) offered and notified.
class QueueDriver {
public:
    static constexpr uint64_t requestArea = ramBase + 0x40000, responseArea = ramBase + 0x60000;

    QueueDriver(VirtioGPU& gpu, std::vector<uint8_t>& ram) : m_gpu(gpu), m_ram(ram) {
        write(0x14, 1, 0);
        write(0x14, 1, 1 | 2);
        write(0x08, 4, 0);
        write(0x0C, 4, uint32_t(VirtioGPU::featureEDID));
        write(0x08, 4, 1);
        write(0x0C, 4, 1);
        write(0x14, 1, 1 | 2 | 8);
        for (uint16_t q = 0; q < 2; ++q) {
            write(0x16, 2, q);
            const uint64_t area = ramBase + 0x10000 * uint64_t(q + 1);
            write(0x20, 8, area);
            write(0x28, 8, area + 0x1000);
            write(0x30, 8, area + 0x2000);
            write(0x1C, 2, 1);
            m_available[q] = area + 0x1000;
            m_size[q] = uint16_t(m_gpu.readBAR(4, 0x18, 2));
            m_descriptors[q] = area;
        }
        write(0x14, 1, 1 | 2 | 4 | 8);
    }
    void send(int queue, std::span<const uint8_t> request, size_t piece, uint32_t capacity) {
        if (!request.empty()) std::memcpy(at(requestArea), request.data(), request.size());
        std::vector<Descriptor> chain;
        for (size_t done = 0; done < request.size() && chain.size() + 1 < m_size[queue]; done += piece)
            chain.push_back({requestArea + done, uint32_t(std::min(piece, request.size() - done)), DescriptorNext, 0});
        chain.push_back({responseArea, capacity, DescriptorWrite, 0});
        for (size_t i = 0; i < chain.size(); ++i) {
            if (i + 1 < chain.size()) chain[i].next = uint16_t(i + 1);
            std::memcpy(at(m_descriptors[queue] + 16 * i), &chain[i], 16);
        }
        uint16_t available;
        std::memcpy(&available, at(m_available[queue] + 2), 2);
        const uint16_t head = 0;
        std::memcpy(at(m_available[queue] + 4 + 2 * uint64_t(available % m_size[queue])), &head, 2);
        available = uint16_t(available + 1);
        std::memcpy(at(m_available[queue] + 2), &available, 2);
        write(0x3000 + 4 * uint64_t(queue), 2, uint64_t(queue));
    }

private:
    void write(uint64_t offset, int width, uint64_t value) { m_gpu.writeBAR(4, offset, width, value); }
    uint8_t* at(uint64_t address) { return m_ram.data() + (address - ramBase); }
    VirtioGPU& m_gpu;
    std::vector<uint8_t>& m_ram;
    uint64_t m_descriptors[2] = {}, m_available[2] = {};
    uint16_t m_size[2] = {1, 1};
};

// Copies every row of a picture out (the sanitizer checks each copy's range), or of pictures
// larger than 4 MiB (a guest may make 16384 × 16384) the first and last rows, which are enough to
// see an image that claims more than it has.
unsigned touchRows(const graphics::Image& image) {
    std::vector<uint8_t> row(size_t(image.width() * 4));
    unsigned sum = 0;
    const bool all = image.height() * image.stride() <= (4 << 20);
    for (int64_t r = 0; r < image.height(); r = all || r == image.height() - 1 ? r + 1 : image.height() - 1) {
        if (!row.empty()) std::memcpy(row.data(), image.pixels() + r * image.stride(), row.size());
        sum += row.empty() ? 0 : row[row.size() / 2];
    }
    return sum;
}

}  // namespace

void fuzzGPUQueues(std::span<const uint8_t> input) {
    if (input.empty()) return;
    const uint8_t how = input[0];
    input = input.subspan(1);
    // Pictures for the backing to point at: the upper half of RAM holds a pattern, made once.
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> bytes(size_t(1) << 19);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + 7);
        return bytes;
    }();
    auto ram = std::make_shared<std::vector<uint8_t>>(size_t(1) << 20, 0);
    std::memcpy(ram->data() + pattern.size(), pattern.data(), pattern.size());
    GuestMemory memory{ramBase, ram->size(), ram->data()};
    VirtioGPU gpu(memory, ram, (how & 3) + 1);
    gpu.firmwareScreen->setGeometry(ramBase + ram->size() / 2, 32, 32, 128);
    QueueDriver driver(gpu, *ram);

    for (int commands = 0; input.size() >= 3 && commands < 64; ++commands) {
        const uint8_t shape = input[0];
        const size_t length = std::min<size_t>(input[1] | size_t(input[2]) << 8, input.size() - 3);
        std::vector<uint8_t> request(input.begin() + 3, input.begin() + 3 + std::ptrdiff_t(length));
        input = input.subspan(3 + length);
        const int queue = shape & 1;
        if ((how & 4) && request.size() >= 32 && request[0] == 0x06 && request[1] == 0x01) {
            // Attach backing: fold each entry's address into guest RAM so transfers find pixels.
            for (size_t at = 32; at + 16 <= request.size(); at += 16) {
                uint64_t address;
                std::memcpy(&address, request.data() + at, 8);
                address = ramBase + address % ram->size();
                std::memcpy(request.data() + at, &address, 8);
            }
        }
        const size_t piece = std::max<size_t>(1, size_t(1) << ((shape >> 1) & 7) * 2);
        const uint32_t capacity = (shape >> 4) == 0 ? 2048 : uint32_t(shape >> 4) * 70;
        driver.send(queue, request, piece, capacity);
    }

    volatile unsigned sink = 0;
    {
        std::lock_guard guard(gpu.lock);
        if (auto image = gpu.scanoutImage(false)) sink = sink + touchRows(*image);
        if (auto frame = gpu.frameSince(-1)) sink = sink + touchRows(std::get<1>(*frame)) + unsigned(std::get<2>(*frame).width);
        // The status line counts every pixel: only for the sizes a test run can afford.
        if ((how & 16) && gpu.resourceMemory() <= (16 << 20)) sink = sink + unsigned(gpu.statusText().size());
    }
    sink = sink + gpu.showsScanout();
    if (auto cursor = gpu.lastCursor(); cursor && cursor->image) sink = sink + touchRows(*cursor->image);
    // Saving copies every pixel: only for the sizes a test run can afford.
    if ((how & 8) && gpu.resourceMemory() <= (16 << 20)) {
        VirtioGPU restored(memory, ram, (how & 3) + 1);
        restored.restoreState(gpu.saveState());
        std::lock_guard guard(restored.lock);
        if (auto image = restored.scanoutImage(true)) sink = sink + touchRows(*image);
    }
}

void fuzzRamFramebuffer(std::span<const uint8_t> input) {
    if (input.size() < 2) return;
    const uint8_t how = input[0];
    const size_t ramSize = (size_t(input[1]) + 1) * 256;
    input = input.subspan(2);

    uint8_t record[RamFramebuffer::recordSize] = {};
    const size_t given = std::min(input.size(), sizeof record);
    std::copy_n(input.begin(), given, record);
    input = input.subspan(given);
    if (how & 1) putBigEndian(record, ramBase - 64 + bigEndian(record, 8) % (ramSize + 128), 8);
    if (how & 2) {
        putBigEndian(record + 16, bigEndian(record + 16, 4) % 70, 4);
        putBigEndian(record + 20, bigEndian(record + 20, 4) % 70, 4);
        putBigEndian(record + 24, bigEndian(record + 24, 4) % 300, 4);
    }

    std::vector<uint8_t> ram(ramSize, 0);
    std::copy_n(input.begin(), std::min(input.size(), ram.size()), ram.begin());
    GuestMemory memory{ramBase, ram.size(), ram.data()};
    RamFramebuffer framebuffer(memory, nullptr);
    const size_t length = (how & 4) ? size_t(how >> 3) % sizeof record : sizeof record;
    framebuffer.setFromRecord(std::span<const uint8_t>(record, length));

    volatile unsigned sink = 0;
    sink = sink + framebuffer.refreshShadow();
    if (!ram.empty()) ram[ram.size() / 2] ^= 0xFF;
    sink = sink + framebuffer.refreshShadow();
    sink = sink + unsigned(framebuffer.contentHash().value_or(0));
    if (auto image = framebuffer.image()) sink = sink + touch(*image);
    if (auto image = framebuffer.copiedImage()) sink = sink + touch(*image);
}

void fuzzDisplayLayout(std::span<const uint8_t> input) {
    std::string_view line(reinterpret_cast<const char*>(input.data()), input.size());
    auto decoded = DisplayLayout::decodeLayout(line);
    if (!decoded) return;
    // Wanted sizes as the facade makes them (clamped), one per reported display, and display 0.
    std::map<int64_t, DisplaySize> sizes{{0, {1280, 800}}};
    for (const auto& [display, place] : decoded->places)
        sizes[display] = clampDisplaySize(place.width, place.height, basicPixelCap);
    auto places = DisplayLayout::arrange(sizes, decoded->places);
    volatile double sink = 0;
    for (const auto& [display, place] : decoded->places) {
        if (auto point = DisplayLayout::place(display, decoded->places, 0.5, 0.5)) sink = sink + point->first;
        if (auto point = DisplayLayout::place(display, places, 1, 1)) sink = sink + point->second;
    }
}

void fuzzSaved3DState(std::span<const uint8_t> input) {
    VirtioGPU3D::SavedState state;
    try {
        state = restoreRecord<VirtioGPU3D::SavedState>(input, "3D state");
    } catch (const EngineError&) {
        return;
    }
    // What decodes encodes again to a record that decodes to the same values.
    const std::vector<uint8_t> again = saveRecord(state);
    const auto back = restoreRecord<VirtioGPU3D::SavedState>(again, "3D state");
    if (saveRecord(back) != again) abort();
}

}  // namespace korvane
