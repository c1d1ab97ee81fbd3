// One side of the storage comparisons, as a process of its own so that it is timed as qemu-img
// bench is: start, open, the pattern, the final flush and close. Our engine is driven either
// directly, one request at a time, or through the NVMe controller's queues at a depth, as a
// guest drives it.
//   korvane-storage-bench-worker engine <read|write> <size> <step> <count> <image>
//   korvane-storage-bench-worker nvme <read|write> <size> <step> <count> <depth> <image>
#include "hypervisor/storage/QCOW2Disk.h"
#include "hypervisor/storage/tests/NVMeTestDriver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace korvane;

namespace {

constexpr uint64_t sector = 512;

int usage() {
    std::fprintf(stderr,
                 "usage: korvane-storage-bench-worker engine <read|write> <size> <step> <count> <image>\n"
                 "       korvane-storage-bench-worker nvme <read|write> <size> <step> <count> <depth> <image>\n");
    return 2;
}

int engine(bool write, uint64_t size, uint64_t step, uint64_t count, const std::string& image) {
    auto disk = QCOW2Disk::open(image);
    const uint64_t diskSize = disk->size;
    void* buffer = std::aligned_alloc(4096, (size + 4095) / 4096 * 4096);
    std::memset(buffer, 0x66, size);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        bool ok = write ? disk->writeBuffer(static_cast<uint8_t*>(buffer), size, offset)
                        : disk->readBuffer(static_cast<uint8_t*>(buffer), size, offset);
        if (!ok) {
            std::fprintf(stderr, "I/O failed at %llu\n", (unsigned long long)offset);
            return 1;
        }
        offset = (offset + step) % diskSize;
    }
    std::free(buffer);
    if (!disk->flush()) return 1;
    disk->close();
    return 0;
}

int nvme(bool write, uint64_t size, uint64_t step, uint64_t count, uint32_t depth, const std::string& image) {
    std::shared_ptr<QCOW2Disk> disk = QCOW2Disk::open(image);
    const uint64_t diskSize = disk->size;
    test::NVMeTestDriver driver(disk);
    driver.enable();
    const uint32_t entries = depth * 2;
    driver.createIOQueues(1, entries, false);
    // One buffer per request in flight, each with its own PRP list when it spans pages.
    const uint64_t slot = (size + 4095) / 4096 * 4096;
    const uint64_t lists = test::NVMeTestDriver::scratch;
    const uint64_t buffers = lists + uint64_t(depth) * 0x10000;
    if (buffers + slot * depth > test::ramBase + driver.ram.size()) {
        std::fprintf(stderr, "%u requests of %llu bytes do not fit the fake RAM\n", depth, (unsigned long long)size);
        return 2;
    }
    std::vector<test::NVMeTestDriver::PRP> prps;
    for (uint32_t s = 0; s < depth; ++s) {
        std::vector<uint64_t> pages;
        for (uint64_t p = 0; p < slot; p += 4096) pages.push_back(buffers + s * slot + p);
        prps.push_back(driver.describe(pages, 0, lists + uint64_t(s) * 0x10000));
        driver.ram.fill(buffers + s * slot, slot, 0x66);
    }
    uint64_t offset = 0, submitted = 0, completed = 0;
    auto submit = [&](uint16_t slotIndex) {
        const uint64_t lba = offset / sector;
        driver.place(1, {uint8_t(write ? 0x01 : 0x02), uint16_t(slotIndex + 1), 1, prps[slotIndex].prp1,
                         prps[slotIndex].prp2, uint32_t(lba), uint32_t(lba >> 32), uint32_t(size / sector - 1)});
        offset = (offset + step) % diskSize;
        ++submitted;
    };
    for (uint32_t s = 0; s < depth && submitted < count; ++s) submit(uint16_t(s));
    driver.ring(1);
    while (completed < count) {
        auto done = driver.take(1, true, false);
        if (!done) {
            std::fprintf(stderr, "no completion after %llu requests\n", (unsigned long long)completed);
            return 1;
        }
        if (done->status != 0) {
            std::fprintf(stderr, "request failed with status 0x%x\n", done->status);
            return 1;
        }
        ++completed;
        // The completed request's buffer takes the next one; the head and tail are rung once per
        // completion, as a driver that reaps as it goes would.
        driver.write32(0x1004 + 8, uint32_t(completed % entries));
        if (submitted < count) {
            submit(uint16_t(done->identifier - 1));
            driver.ring(1);
        }
    }
    auto flushed = driver.run(1, {0x00, 0, 1, 0, 0, 0, 0, 0});
    if (flushed.status != 0) return 1;
    driver.controller.reset();
    disk->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) return usage();
    std::string mode = argv[1], direction = argv[2];
    if (direction != "read" && direction != "write") return usage();
    const bool write = direction == "write";
    const uint64_t size = std::strtoull(argv[3], nullptr, 10), step = std::strtoull(argv[4], nullptr, 10),
                   count = std::strtoull(argv[5], nullptr, 10);
    if (size == 0 || size % sector != 0) return usage();
    try {
        if (mode == "engine" && argc == 7) return engine(write, size, step, count, argv[6]);
        if (mode == "nvme" && argc == 8) {
            const uint32_t depth = uint32_t(std::strtoul(argv[6], nullptr, 10));
            if (depth == 0 || depth > 64) return usage();
            return nvme(write, size, step, count, depth, argv[7]);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return usage();
}
