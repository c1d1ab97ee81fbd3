#include "hypervisor/storage/StorageFuzzTargets.h"

#include "hypervisor/storage/NVMeController.h"
#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/QCOW2Image.h"
#include "hypervisor/storage/QCOW2MemoryStorage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvane {

namespace {

uint64_t virtualClusters(std::span<const uint8_t> header) {
    if (header.size() < 32) return 0;
    auto be = [&](size_t at, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v = v << 8 | header[at + size_t(i)];
        return v;
    };
    const uint64_t bits = be(20, 4);
    if (bits < 9 || bits > 21) return 0;
    return be(24, 8) >> bits;
}

}  // namespace

void fuzzQCOW2Open(std::span<const uint8_t> input) {
    // Disks of more than 2^20 clusters are valid but only make every run allocate a large map.
    if (virtualClusters(input) > (1u << 20)) return;
    auto storage = std::make_unique<QCOW2MemoryStorage>(std::vector<uint8_t>(input.begin(), input.end()), 64 << 20);
    std::shared_ptr<QCOW2Disk> disk;
    try {
        disk = QCOW2Disk::init(std::move(storage), [](auto, auto) {});
    } catch (const QCOW2Error&) {
        return;
    }
    std::vector<uint8_t> buffer(8192);
    const uint64_t size = disk->size;
    for (uint64_t offset : {uint64_t(0), size / 2, size > 8192 ? size - 8192 : 0}) (void)disk->readBuffer(buffer.data(), buffer.size(), offset);
    (void)disk->writeBuffer(buffer.data(), 4096, size / 3);
    disk->discard(0, size / 4);
    (void)disk->flush();
    try {
        (void)disk->compact();
    } catch (const QCOW2Error&) {
    }
    disk->close();
}

void fuzzQCOW2Image(std::span<const uint8_t> input) {
    const int fd = memfd_create("qcow2-image", MFD_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    try {
        QCOW2Image image("/proc/self/fd/" + std::to_string(fd));
        std::vector<uint8_t> buffer(1 << 16);
        const uint64_t size = image.size();
        image.read(buffer.data(), std::min<uint64_t>(size, buffer.size()), 0);
        if (size > buffer.size()) image.read(buffer.data(), buffer.size(), size - buffer.size());
        (void)image.allocatedBytes();
        // Only images whose virtual size is small are streamed whole.
        if (size <= (64u << 20)) image.copyAllocated(1 << 20, {}, {}, [](const uint8_t*, uint64_t, uint64_t) {});
    } catch (const QCOW2ImageError&) {
    }
    close(fd);
}

void fuzzNVMeCommands(std::span<const uint8_t> input) {
    if (input.size() < 16) return;
    constexpr uint64_t ramBase = 0x40000000;
    constexpr uint64_t ramSize = 1 << 20;
    std::vector<uint8_t> ram(ramSize, 0);
    std::memcpy(ram.data(), input.data() + 16, std::min<size_t>(input.size() - 16, ramSize));
    auto storage = std::make_unique<QCOW2MemoryStorage>(std::vector<uint8_t>{}, 64 << 20);
    QCOW2Disk::format(*storage, 8 << 20, 12);
    auto disk = QCOW2Disk::init(std::move(storage), [](auto, auto) {});
    auto controller = NVMeController::make(disk, GuestMemory{ramBase, ramSize, ram.data()}, std::nullopt);
    // The first bytes pick the admin queue's size and place, the page size and the doorbells.
    const uint8_t* p = input.data();
    const uint32_t entries = uint32_t(p[0] % 64) + 2;
    controller->writeBAR(0, 0x24, 4, (entries - 1) << 16 | (entries - 1));
    controller->writeBAR(0, 0x28, 8, ramBase + uint64_t(p[1] % 16) * 0x1000);
    controller->writeBAR(0, 0x30, 8, ramBase + uint64_t(p[2] % 16) * 0x1000 + 0x80000);
    controller->writeBAR(0, 0x14, 4, 1 | uint32_t(p[3] % 2) << 7);
    for (int round = 0; round < 4; ++round) {
        controller->writeBAR(0, 0x1000, 4, p[4 + round] % entries);
        controller->writeBAR(0, 0x1004, 4, p[8 + round] % entries);
        const uint16_t queue = uint16_t(1 + p[12 + round] % 4);
        controller->writeBAR(0, 0x1000 + 8 * queue, 4, p[12 + round] >> 2);
        controller->writeBAR(0, 0x1004 + 8 * queue, 4, p[4 + round] >> 1);
    }
    (void)controller->saveState();
    controller->writeBAR(0, 0x14, 4, 0);
}

}  // namespace korvane
