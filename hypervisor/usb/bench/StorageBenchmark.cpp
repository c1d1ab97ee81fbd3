// The USB drive's data path as a guest driver uses it: a command wrapper on the bulk OUT ring, the
// data on the bulk IN (or OUT) ring, the status wrapper, every step through the controller's
// doorbells, rings and events; against the host's own pread + memcpy (pwrite for writes) of the
// same file with a warm cache.
#include "hypervisor/usb/USBStorage.h"
#include "hypervisor/usb/XHCIController.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

constexpr uint64_t ramBase = 0x40000000, ramSize = 8 << 20;
constexpr uint64_t contextArray = ramBase + 0x1000, segmentTable = ramBase + 0x2000, eventRing = ramBase + 0x50000,
                   commandRing = ramBase + 0x5000, inputContext = ramBase + 0x6000, deviceContext = ramBase + 0x8000,
                   outRing = ramBase + 0x10000, inRing = ramBase + 0x20000, wrapperBuffer = ramBase + 0x30000,
                   dataBuffer = ramBase + 0x100000;
constexpr int ringTRBs = 256, eventTRBs = 1024;
constexpr uint64_t fileBytes = 64 << 20;

const std::filesystem::path& medium() {
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / ("korvane-bench-disk-" + std::to_string(getpid()));
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, '\x5A');
        for (uint64_t i = 0; i < fileBytes / block.size(); ++i) out << block;
        return p;
    }();
    return path;
}

// A guest driver reduced to what the drive's traffic needs: one slot, bulk IN (DCI 3) and bulk OUT
// (DCI 4) rings, and an event ring it reads back after every wrapper.
class Guest {
public:
    Guest() : ram(ramSize), storage(std::make_shared<USBStorage>(medium(), false, 4, "Brisel USB Disk")) {
        controller = std::make_unique<XHCIController>(GuestMemory{ramBase, ramSize, ram.data()},
                                                      std::vector<std::shared_ptr<USBDevice>>{storage}, 0);
        put<uint64_t>(contextArray + 8, deviceContext);
        put<uint64_t>(segmentTable, eventRing);
        put<uint32_t>(segmentTable + 8, eventTRBs);
        controller->writeBAR(0, 0x70, 8, contextArray);
        controller->writeBAR(0, 0x1028, 4, 1);
        controller->writeBAR(0, 0x1030, 8, segmentTable);
        controller->writeBAR(0, 0x1038, 8, eventRing);
        controller->writeBAR(0, 0x58, 8, commandRing | 1);
        controller->writeBAR(0, 0x40, 4, 1);
        command(9u << 10);
        put<uint32_t>(inputContext + 4, 3);
        put<uint8_t>(inputContext + 32 + 6, 1);
        put<uint64_t>(inputContext + 64 + 8, ramBase + 0x40000 | 1);
        command(11u << 10 | 1u << 24, inputContext);
        std::memset(ram.data() + (inputContext - ramBase), 0, 1056);
        put<uint32_t>(inputContext + 4, 1u | 1u << 3 | 1u << 4);
        put<uint32_t>(inputContext + 32 + 32 * 3 + 4, 6u << 3);
        put<uint64_t>(inputContext + 32 + 32 * 3 + 8, inRing | 1);
        put<uint32_t>(inputContext + 32 + 32 * 4 + 4, 2u << 3);
        put<uint64_t>(inputContext + 32 + 32 * 4 + 8, outRing | 1);
        command(12u << 10 | 1u << 24, inputContext);
        link(inRing);
        link(outRing);
    }

    // One SCSI command with its data through the rings: pieces of `piece` bytes.
    void run(const uint8_t* commandBlock, uint32_t length, bool toHost, uint32_t piece) {
        uint8_t cbw[31] = {0x55, 0x53, 0x42, 0x43, 1, 0, 0, 0, uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                           uint8_t(length >> 24), uint8_t(toHost ? 0x80 : 0), 0, 10};
        std::memcpy(cbw + 15, commandBlock, 10);
        std::memcpy(ram.data() + (wrapperBuffer - ramBase), cbw, 31);
        push(out, wrapperBuffer, 31);
        controller->writeBAR(0, 0x2004, 4, 4);
        for (uint32_t done = 0; done < length; done += piece) {
            if (toHost) {
                push(in, dataBuffer + done, piece);
                controller->writeBAR(0, 0x2004, 4, 3);
            } else {
                push(out, dataBuffer + done, piece);
                controller->writeBAR(0, 0x2004, 4, 4);
            }
        }
        push(in, wrapperBuffer, 13);
        controller->writeBAR(0, 0x2004, 4, 3);
        drainEvents();
    }

    std::vector<uint8_t> ram;
    std::shared_ptr<USBStorage> storage;
    std::unique_ptr<XHCIController> controller;

private:
    struct Ring {
        uint64_t base;
        int index = 0;
        bool cycle = true;
    };
    template <class T>
    void put(uint64_t at, T value) {
        std::memcpy(ram.data() + (at - ramBase), &value, sizeof value);
    }
    void trb(uint64_t at, uint64_t parameter, uint32_t status, uint32_t control) {
        put(at, parameter);
        put(at + 8, status);
        put(at + 12, control);
    }
    void link(uint64_t base) { trb(base + 16 * (ringTRBs - 1), base, 0, 6u << 10 | 2u); }
    void push(Ring& ring, uint64_t buffer, uint32_t length) {
        trb(ring.base + 16 * uint64_t(ring.index), buffer, length, 1u << 10 | 1u << 5 | 1u << 2 | (ring.cycle ? 1u : 0u));
        if (++ring.index == ringTRBs - 1) {
            trb(ring.base + 16 * (ringTRBs - 1), ring.base, 0, 6u << 10 | 2u | (ring.cycle ? 1u : 0u));
            ring.index = 0;
            ring.cycle = !ring.cycle;
        }
    }
    void command(uint32_t control, uint64_t parameter = 0) {
        trb(commandRing + 16 * uint64_t(commandIndex++), parameter, 0, control | 1);
        controller->writeBAR(0, 0x2000, 4, 0);
        drainEvents();
    }
    void drainEvents() {
        while (true) {
            const uint64_t at = eventRing + 16 * uint64_t(eventIndex);
            uint32_t control;
            std::memcpy(&control, ram.data() + (at - ramBase) + 12, 4);
            if (bool(control & 1) != eventCycle) break;
            if (++eventIndex == eventTRBs) {
                eventIndex = 0;
                eventCycle = !eventCycle;
            }
        }
        controller->writeBAR(0, 0x1038, 8, (eventRing + 16 * uint64_t(eventIndex)) | 8);
    }

    Ring in{inRing}, out{outRing};
    int commandIndex = 0, eventIndex = 0;
    bool eventCycle = true;
};

void read10(uint8_t* command, uint32_t block, uint16_t count, bool write = false) {
    const uint8_t bytes[10] = {uint8_t(write ? 0x2A : 0x28), 0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8),
                               uint8_t(block), 0, uint8_t(count >> 8), uint8_t(count), 0};
    std::memcpy(command, bytes, 10);
}

// Reads of 64 KiB (one TD) or 512 bytes, walking through the first 16 MiB of the file.
void BM_USBDiskRead(benchmark::State& state) {
    const uint32_t bytes = uint32_t(state.range(0));
    Guest guest;
    uint8_t command[10];
    uint32_t block = 0;
    for (auto _ : state) {
        read10(command, block, uint16_t(bytes / 512));
        guest.run(command, bytes, true, bytes);
        block = (block + bytes / 512) % (16 << 11);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_USBDiskRead)->Arg(64 << 10)->Arg(512);

void BM_PreadAndCopy(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0));
    const int file = ::open(medium().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buffer(bytes), guest(bytes);
    off_t offset = 0;
    for (auto _ : state) {
        if (::pread(file, buffer.data(), bytes, offset) != ssize_t(bytes)) state.SkipWithError("short read");
        std::memcpy(guest.data(), buffer.data(), bytes);
        benchmark::DoNotOptimize(guest.data());
        offset = (offset + off_t(bytes)) % (16 << 20);
    }
    ::close(file);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_PreadAndCopy)->Arg(64 << 10)->Arg(512);

void BM_USBDiskWrite(benchmark::State& state) {
    const uint32_t bytes = uint32_t(state.range(0));
    Guest guest;
    uint8_t command[10];
    uint32_t block = 0;
    for (auto _ : state) {
        read10(command, block, uint16_t(bytes / 512), true);
        guest.run(command, bytes, false, bytes);
        block = (block + bytes / 512) % (16 << 11);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_USBDiskWrite)->Arg(64 << 10)->Arg(512);

void BM_Pwrite(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0));
    const int file = ::open(medium().c_str(), O_RDWR | O_CLOEXEC);
    std::vector<uint8_t> buffer(bytes, 0x33);
    off_t offset = 0;
    for (auto _ : state) {
        if (::pwrite(file, buffer.data(), bytes, offset) != ssize_t(bytes)) state.SkipWithError("short write");
        offset = (offset + off_t(bytes)) % (16 << 20);
    }
    ::close(file);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Pwrite)->Arg(64 << 10)->Arg(512);

}  // namespace
}  // namespace korvane
