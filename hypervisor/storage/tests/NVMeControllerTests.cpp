#include "hypervisor/storage/NVMeController.h"

#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/tests/NVMeTestDriver.h"
#include "hypervisor/virtio/PCIConfiguration.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <numeric>

namespace korvane {
namespace {

using brisel::PropertyList;
using test::NVMeTestDriver;
using test::ScratchFolder;
using test::SubmissionEntry;
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t page = 4096;

std::vector<uint8_t> diskBytes(QCOW2Disk& disk, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(disk.readBuffer(bytes.data(), length, offset));
    return bytes;
}

TEST(NVMeController, PresentsItsIdentityOnThePCIBus) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    auto& configuration = driver.controller->configuration();
    EXPECT_EQ(configuration.read(0x00, 4), 0x00101B36u);
    EXPECT_EQ(configuration.read(0x08, 4), 0x01080202u);
    EXPECT_EQ(configuration.read(0x2C, 4), 0x00101B36u);
    EXPECT_EQ(configuration.read(0x3D, 1), 1u);
    configuration.write(0x10, 4, 0xFFFFFFFF);
    configuration.write(0x14, 4, 0xFFFFFFFF);
    EXPECT_EQ(configuration.read(0x10, 4), 0xFFFFC004u) << "16 KiB, 64-bit, not prefetchable";
    EXPECT_EQ(configuration.read(0x34, 1), 0x40u);
    EXPECT_EQ(configuration.read(0x40, 2), 0x8010u) << "PCI Express, next at 0x80";
    EXPECT_EQ(configuration.read(0x42, 2), 0x0002u);
    EXPECT_EQ(configuration.read(0x4C, 4), 0x11u);
    EXPECT_EQ(configuration.read(0x52, 2), 0x11u);
    configuration.write(0x42, 2, 0xFFFF);
    EXPECT_EQ(configuration.read(0x42, 2), 0x0002u) << "read-only";
    EXPECT_EQ(configuration.read(0x80, 1), 0x05u);
}

TEST(NVMeController, RegistersAnswerAtEveryWidth) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    auto& c = *driver.controller;
    EXPECT_EQ(c.readBAR(0, 0x02, 1), 0x0A0103FFu) << "the whole low dword, unshifted";
    EXPECT_EQ(c.readBAR(0, 0x00, 8), 0x000000200A0103FFull);
    EXPECT_EQ(c.readBAR(0, 0x04, 8), 0x00000020u) << "an 8-byte read at a 4-aligned offset is a 4-byte read";
    EXPECT_EQ(c.readBAR(0, 0x08, 4), 0x00010400u);
    EXPECT_EQ(c.readBAR(0, 0x38, 4), 0u);
    EXPECT_EQ(c.readBAR(0, 0x1000, 4), 0u);
    c.writeBAR(0, 0x28, 8, 0x1234567890ABCDEFull);
    EXPECT_EQ(c.readBAR(0, 0x28, 8), 0x1234567890ABC000ull);
    c.writeBAR(0, 0x00, 4, 0);  // read-only
    EXPECT_EQ(c.readBAR(0, 0x00, 4), 0x0A0103FFu);
    c.writeBAR(0, 0x0C, 4, 1);
    EXPECT_EQ(c.readBAR(0, 0x10, 4), 1u);
    c.writeBAR(0, 0x10, 4, 1);
    EXPECT_EQ(c.readBAR(0, 0x0C, 4), 0u);
    c.writeBAR(0, 0x5000, 4, 1);  // outside the BAR: nothing
}

TEST(NVMeController, EnableDisableAndShutdown) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable(4);
    EXPECT_EQ(driver.read32(0x1C), 1u);
    EXPECT_EQ(driver.run(0, {0x18}).status, 0);  // keep alive
    // EN = 1 again rebuilds nothing: the admin queues keep their place.
    driver.write32(0x14, 1);
    EXPECT_EQ(driver.run(0, {0x18}).status, 0);
    // An asynchronous event request is held forever.
    driver.place(0, {0x0C});
    driver.ring(0);
    EXPECT_FALSE(driver.take(0).has_value());
    // Disable drops it; enable rebuilds the admin queues from AQA, ASQ and ACQ.
    driver.write32(0x14, 0);
    EXPECT_EQ(driver.read32(0x1C), 0u);
    driver.ram.fill(NVMeTestDriver::adminCQ, 4096, 0);
    driver.enable(4);
    EXPECT_EQ(driver.run(0, {0x18}).status, 0);
    // Shutdown and disable in one write.
    driver.write32(0x14, 1 << 14);
    EXPECT_EQ(driver.read32(0x1C), 0x8u);
}

TEST(NVMeController, IdentifiesControllerAndNamespace) {
    ScratchFolder folder;
    HardwareIdentity identity;
    std::iota(identity.uuid.begin(), identity.uuid.end(), uint8_t(0xA0));
    NVMeTestDriver driver(folder, 1'000'000'000'000ull, identity);
    driver.enable();
    const uint64_t buffer = NVMeTestDriver::scratch + 100;  // a buffer across two pages: PRP2 used
    auto identify = [&](uint32_t cns, uint32_t nsid) {
        driver.ram.fill(buffer, 4096, 0xEE);
        return driver.run(0, {0x06, 0, nsid, buffer, (buffer & ~4095ull) + 4096, cns});
    };
    ASSERT_EQ(identify(1, 0).status, 0);
    const uint8_t* c = driver.ram.at(buffer);
    EXPECT_EQ(c[0] | c[1] << 8, 0x1B36);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c + 4), 20), "BRISELAAABACADAEAF  ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c + 24), 40), "Brisel NVMe Disk" + std::string(24, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c + 64), 8), "1.0     ");
    EXPECT_EQ(c[77], 7);
    EXPECT_EQ(c[512], 0x66);
    EXPECT_EQ(c[513], 0x44);
    EXPECT_EQ(c[520], 0x0C);
    EXPECT_EQ(c[525], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(c + 768), "nqn.2026-09.com.dravik:brisel-disk0");
    EXPECT_EQ(c[2048] | c[2049] << 8, 2500);
    EXPECT_EQ(c[4095], 0);

    ASSERT_EQ(identify(0, 1).status, 0);
    uint64_t nsze;
    std::memcpy(&nsze, c, 8);
    EXPECT_EQ(nsze, 1'000'000'000'000ull / 512);
    EXPECT_EQ(c[33], 0x08);
    EXPECT_EQ(driver.ram.get32(buffer + 128), 0x00090000u);
    EXPECT_EQ(identify(0, 2).status, 0x0B);

    ASSERT_EQ(identify(2, 0).status, 0);
    EXPECT_EQ(driver.ram.get32(buffer), 1u);
    ASSERT_EQ(identify(2, 1).status, 0);
    EXPECT_EQ(driver.ram.get32(buffer), 0u);
    ASSERT_EQ(identify(3, 1).status, 0);
    EXPECT_EQ(c[0], 3);
    EXPECT_EQ(c[1], 16);
    EXPECT_TRUE(std::equal(identity.uuid.begin(), identity.uuid.end(), c + 4));
    EXPECT_EQ(identify(9, 0).status, 0x02);
    // The identity-less serial.
    ScratchFolder other;
    NVMeTestDriver plain(other, 64 * MiB);
    EXPECT_EQ(plain.controller->serial, "BRISEL0001");
    EXPECT_EQ(plain.controller->namespaceUUID[0], 0x71);
}

TEST(NVMeController, AdminCommandsAndFeatures) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable();
    const struct {
        const char* name;
        SubmissionEntry entry;
        uint16_t status;
        uint32_t dw0;
    } cases[] = {
        {"get queues", {0x0A, 0, 0, 0, 0, 0x07}, 0, 0x003F003F},
        {"set queues asks for 2", {0x09, 0, 0, 0, 0, 0x07, 0x00010001}, 0, 0x003F003F},
        {"get queues after", {0x0A, 0, 0, 0, 0, 0x07}, 0, 0x003F003F},
        {"temperature threshold", {0x0A, 0, 0, 0, 0, 0x04}, 0, 0x157},
        {"write cache on", {0x0A, 0, 0, 0, 0, 0x06}, 0, 1},
        {"write cache off", {0x09, 0, 0, 0, 0, 0x06, 0}, 0, 0},
        {"write cache reads off", {0x0A, 0, 0, 0, 0, 0x06}, 0, 0},
        {"arbitration", {0x09, 0, 0, 0, 0, 0x01, 5}, 0, 0},
        {"timestamp", {0x0A, 0, 0, 0, 0, 0x0E}, 0, 0},
        {"unknown feature", {0x0A, 0, 0, 0, 0, 0x80}, 0x02, 0},
        {"abort", {0x08}, 0, 1},
        {"unknown opcode", {0x7F}, 0x01, 0},
        {"SQ without its CQ", {0x01, 0, 0, NVMeTestDriver::ioSQ(1), 0, 15 << 16 | 1, 1 << 16}, 0x101, 0},
        {"CQ 0", {0x05, 0, 0, NVMeTestDriver::ioCQ(1), 0, 15 << 16 | 0, 2}, 0x101, 0},
        {"CQ 1", {0x05, 0, 0, NVMeTestDriver::ioCQ(1), 0, 15 << 16 | 1, 2}, 0, 0},
        {"CQ 1 again", {0x05, 0, 0, NVMeTestDriver::ioCQ(1), 0, 15 << 16 | 1, 2}, 0x101, 0},
        {"SQ 0", {0x01, 0, 0, NVMeTestDriver::ioSQ(1), 0, 15 << 16 | 0, 1 << 16}, 0x101, 0},
        {"SQ 1", {0x01, 0, 0, NVMeTestDriver::ioSQ(1), 0, 15 << 16 | 1, 1 << 16}, 0, 0},
        {"SQ 1 again", {0x01, 0, 0, NVMeTestDriver::ioSQ(1), 0, 15 << 16 | 1, 1 << 16}, 0x101, 0},
        {"delete SQ 1", {0x00, 0, 0, 0, 0, 1}, 0, 0},
        {"delete CQ 1", {0x04, 0, 0, 0, 0, 1}, 0, 0},
        {"delete a missing CQ", {0x04, 0, 0, 0, 0, 9}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto completion = driver.run(0, c.entry);
        EXPECT_EQ(completion.status, c.status);
        EXPECT_EQ(completion.dw0, c.dw0);
        EXPECT_EQ(completion.sqID, 0);
    }
    // SMART log: 512 bytes with the temperature at bytes 1-2.
    const uint64_t buffer = NVMeTestDriver::scratch;
    driver.ram.fill(buffer, 4096, 0xEE);
    ASSERT_EQ(driver.run(0, {0x02, 0, 0, buffer, 0, 127u << 16 | 0x02}).status, 0);
    EXPECT_EQ(driver.ram.at(buffer)[1] | driver.ram.at(buffer)[2] << 8, 310);
    EXPECT_EQ(driver.ram.at(buffer)[511], 0);
    EXPECT_EQ(driver.ram.at(buffer)[512], 0xEE);
    EXPECT_EQ(driver.run(0, {0x02, 0, 0, 0x10, 0, 127u << 16 | 0x02}).status, 0x04) << "outside RAM";
}

// Write and read back through PRPs of every shape: in one page, across two, through a list
// that starts inside its page, and through chained list pages.
TEST(NVMeController, ReadsAndWritesThroughPRPLists) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable();
    driver.createIOQueues(1, 32);
    const struct {
        const char* name;
        uint64_t blocks, firstOffset;
    } cases[] = {
        {"one block", 1, 512},
        {"two pages", 9, 2048},
        {"a list", 64, 0},
        {"a list from mid-page", 40, 3584},
        {"chained list pages", 8 * 600, 1024},
    };
    uint64_t lba = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t length = c.blocks * 512;
        const uint64_t pageCount = (c.firstOffset + length + page - 1) / page;
        // Data pages out of order and apart from each other, so that nothing merges by chance.
        std::vector<uint64_t> pages;
        for (uint64_t i = 0; i < pageCount; ++i)
            pages.push_back(NVMeTestDriver::scratch + ((i * 7) % pageCount) * 2 * page);
        const uint64_t list = NVMeTestDriver::scratch + 32 * MiB + 4096 - 24;  // three slots before a page end
        const auto prp = driver.describe(pages, c.firstOffset, list);
        std::vector<uint8_t> data(length);
        for (uint64_t i = 0; i < length; ++i) data[i] = uint8_t(i * 13 + c.blocks);
        uint64_t done = 0;
        for (uint64_t i = 0; i < pageCount; ++i) {
            const uint64_t start = i == 0 ? c.firstOffset : 0;
            const uint64_t n = std::min(page - start, length - done);
            std::memcpy(driver.ram.at(pages[i] + start), data.data() + done, n);
            done += n;
        }
        const uint32_t nlb = uint32_t(c.blocks - 1);
        auto written = driver.run(1, {0x01, 0, 1, prp.prp1, prp.prp2, uint32_t(lba), 0, nlb});
        EXPECT_EQ(written.status, 0);
        EXPECT_EQ(written.sqID, 1);
        EXPECT_EQ(diskBytes(*driver.controller->disk(), lba * 512, length), data);
        for (uint64_t p : pages) driver.ram.fill(p, page, 0);
        EXPECT_EQ(driver.run(1, {0x02, 0, 1, prp.prp1, prp.prp2, uint32_t(lba), 0, nlb}).status, 0);
        done = 0;
        std::vector<uint8_t> back;
        for (uint64_t i = 0; i < pageCount; ++i) {
            const uint64_t start = i == 0 ? c.firstOffset : 0;
            const uint64_t n = std::min(page - start, length - done);
            back.insert(back.end(), driver.ram.at(pages[i] + start), driver.ram.at(pages[i] + start) + n);
            done += n;
        }
        EXPECT_EQ(back, data);
        lba += c.blocks + 5;
    }
}

TEST(NVMeController, IOCommandsCheckNamespaceRangeAndAddresses) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    const uint64_t sectors = 64 * MiB / 512;
    driver.enable();
    driver.createIOQueues(1, 32);
    const uint64_t buffer = NVMeTestDriver::scratch;
    const struct {
        const char* name;
        SubmissionEntry entry;
        uint16_t status;
    } cases[] = {
        {"unknown opcode, namespace 2", {0x7E, 0, 2}, 0x0B},
        {"unknown opcode, namespace 1", {0x7E, 0, 1}, 0x01},
        {"read in namespace 2", {0x02, 0, 2, buffer}, 0x0B},
        {"flush, any namespace", {0x00, 0, 0xFFFFFFFF}, 0},
        {"write the last block", {0x01, 0, 1, buffer, 0, uint32_t(sectors - 1), 0, 0}, 0},
        {"write past the end", {0x01, 0, 1, buffer, 0, uint32_t(sectors - 1), 0, 1}, 0x80},
        {"LBA that wraps", {0x01, 0, 1, buffer, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0}, 0x80},
        {"read past the end", {0x02, 0, 1, buffer, 0, uint32_t(sectors), 0, 0}, 0x80},
        {"write zeroes past the end", {0x08, 0, 1, 0, 0, uint32_t(sectors - 1), 0, 1}, 0x80},
        {"data outside RAM", {0x02, 0, 1, 0x1000, 0, 0, 0, 0}, 0x04},
        {"data running off the end of RAM", {0x02, 0, 1, test::ramBase + (64 << 20) - 512, 0, 0, 0, 1}, 0x04},
        {"PRP list outside RAM", {0x02, 0, 1, buffer, 0x2000, 0, 0, 63}, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(driver.run(1, c.entry).status, c.status);
    }
}

TEST(NVMeController, WriteZeroesAndDeallocation) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable();
    driver.createIOQueues(1, 32);
    auto& disk = *driver.controller->disk();
    ASSERT_TRUE(disk.writeBuffer(std::vector<uint8_t>(4 * MiB, 0x77).data(), 4 * MiB, 0));
    // Write Zeroes of 10 blocks at 8.
    EXPECT_EQ(driver.run(1, {0x08, 0, 1, 0, 0, 8, 0, 9}).status, 0);
    EXPECT_EQ(diskBytes(disk, 8 * 512, 10 * 512), std::vector<uint8_t>(10 * 512, 0));
    EXPECT_EQ(diskBytes(disk, 7 * 512, 512), std::vector<uint8_t>(512, 0x77));
    // Dataset Management: three ranges, one past the end (skipped), one freeing a whole cluster.
    const uint64_t ranges = NVMeTestDriver::scratch;
    auto range = [&](int i, uint32_t blocks, uint64_t lba) {
        driver.ram.put32(ranges + i * 16 + 4, blocks);
        driver.ram.put64(ranges + i * 16 + 8, lba);
    };
    range(0, 2048, 2048);  // the second 1 MiB cluster
    range(1, 16, 100);
    range(2, 16, 64 * MiB / 512 - 8);
    EXPECT_EQ(driver.run(1, {0x09, 0, 1, ranges, 0, 2, 0}).status, 0) << "without AD nothing happens";
    EXPECT_EQ(diskBytes(disk, 100 * 512, 512), std::vector<uint8_t>(512, 0x77));
    EXPECT_EQ(driver.run(1, {0x09, 0, 1, ranges, 0, 2, 4}).status, 0);
    EXPECT_EQ(diskBytes(disk, 100 * 512, 16 * 512), std::vector<uint8_t>(16 * 512, 0));
    EXPECT_EQ(diskBytes(disk, MiB, MiB), std::vector<uint8_t>(MiB, 0));
    EXPECT_EQ(disk.reclaimableBytes(), MiB);
    EXPECT_EQ(driver.run(1, {0x09, 0, 1, 0x10, 0, 0, 4}).status, 0x04) << "range list outside RAM";
}

TEST(NVMeController, CompletionPhaseWrapsAndAFullQueueHoldsCompletions) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable();
    driver.createIOQueues(1, 4);
    // Seven flushes in a queue of four: entry 3 carries the old phase, entry 0 the new one.
    std::vector<bool> phases;
    for (int i = 0; i < 7; ++i) phases.push_back(driver.run(1, {0x00}).phase);
    EXPECT_EQ(phases, (std::vector<bool>{1, 1, 1, 1, 0, 0, 0}));

    // Three commands while the guest takes nothing: a queue of four holds three completions, so
    // with its head left alone the fourth must wait, not overwrite the first.
    ScratchFolder other;
    NVMeTestDriver full(other, 64 * MiB);
    full.enable();
    full.createIOQueues(1, 4);
    std::vector<uint16_t> sent;
    for (int i = 0; i < 3; ++i) full.place(1, {0x00, uint16_t(100 + i)}), sent.push_back(uint16_t(100 + i));
    full.ring(1);
    std::vector<uint16_t> seen;
    for (int i = 0; i < 3; ++i) {
        auto c = full.take(1, false, false);
        ASSERT_TRUE(c.has_value());
        seen.push_back(c->identifier);
    }
    for (int i = 0; i < 3; ++i) full.place(1, {0x00, uint16_t(200 + i)}), sent.push_back(uint16_t(200 + i));
    full.ring(1);
    EXPECT_FALSE(full.take(1).has_value()) << "nothing fits until the head moves";
    // The guest frees the three entries: the waiting completions land, then the rest run.
    full.write32(0x1004 + 8, 3);
    for (int i = 0; i < 3; ++i) {
        auto c = full.take(1, false, false);
        ASSERT_TRUE(c.has_value()) << i;
        seen.push_back(c->identifier);
        full.write32(0x1004 + 8, uint32_t((3 + i + 1) % 4));
    }
    EXPECT_EQ(seen, sent);
}

TEST(NVMeController, LegacyInterruptFollowsPendingCompletions) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable();
    driver.place(0, {0x18});
    driver.ring(0);
    EXPECT_EQ(driver.intx, std::vector<bool>{true});
    auto completion = driver.take(0, false, false);
    ASSERT_TRUE(completion.has_value());
    driver.write32(0x1004, 1);
    EXPECT_EQ(driver.intx, (std::vector<bool>{true, false}));
    // Masked through INTMS: a completion raises nothing until INTMC.
    driver.write32(0x0C, 1);
    driver.place(0, {0x18});
    driver.ring(0);
    EXPECT_EQ(driver.intx.size(), 2u);
    driver.write32(0x10, 1);
    EXPECT_EQ(driver.intx, (std::vector<bool>{true, false, true}));
    // Turning MSI on lowers INTA at the next update; no message without a new event.
    driver.enableMSI();
    driver.write32(0x0C, 0);
    EXPECT_EQ(driver.intx.back(), false);
}

TEST(NVMeController, MSIQueuesRunOnWorkers) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable();
    driver.createIOQueues(1, 16);
    driver.createIOQueues(2, 16);
    driver.enableMSI(0x8020040, 85);
    driver.messages.clear();
    const uint64_t buffer = NVMeTestDriver::scratch;
    driver.ram.fill(buffer, 4096, 0x3C);
    auto c1 = driver.run(1, {0x01, 0, 1, buffer, 0, 0, 0, 7});
    auto c2 = driver.run(2, {0x02, 0, 1, buffer + 8192, 0, 0, 0, 7});
    EXPECT_EQ(c1.status, 0);
    EXPECT_EQ(c2.status, 0);
    EXPECT_EQ(std::vector<uint8_t>(driver.ram.at(buffer + 8192), driver.ram.at(buffer + 8192 + 4096)),
              std::vector<uint8_t>(4096, 0x3C));
    driver.controller->drainWorkers();
    std::lock_guard guard(driver.interruptLock);
    ASSERT_GE(driver.messages.size(), 2u);
    EXPECT_EQ(driver.messages[0], (std::pair<uint64_t, uint32_t>{0x8020040, 85}));
    EXPECT_TRUE(driver.intx.empty() || driver.intx.back() == false);
}

TEST(NVMeController, DurableWritesSyncWhateverTheSetting) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    auto storage = std::make_unique<test::FaultyStorage>(path);
    auto* faulty = storage.get();
    NVMeTestDriver driver(QCOW2Disk::init(std::move(storage), [](auto, auto) {}));
    ASSERT_EQ(driver.controller->writeThroughSync, QCOW2Disk::CommitSync::none) << "KORVANE_FUA_SYNC unset";
    driver.enable();
    driver.createIOQueues(1, 16);
    const uint64_t buffer = NVMeTestDriver::scratch;
    auto syncs = [&] { return faulty->flushCount + faulty->barrierCount; };
    const struct {
        const char* name;
        SubmissionEntry entry;
        bool cacheOn;
        bool syncs;
    } cases[] = {
        {"plain write", {0x01, 0, 1, buffer, 0, 0, 0, 0}, true, false},
        {"FUA write", {0x01, 0, 1, buffer, 0, 8, 0, 1u << 30}, true, true},
        {"write, cache off", {0x01, 0, 1, buffer, 0, 16, 0, 0}, false, true},
        {"FUA write zeroes", {0x08, 0, 1, 0, 0, 24, 0, 1u << 30}, true, true},
        {"write zeroes, cache off", {0x08, 0, 1, 0, 0, 24, 0, 0}, false, true},
        {"read, cache off", {0x02, 0, 1, buffer, 0, 0, 0, 0}, false, false},
        {"flush", {0x00, 0, 1}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(driver.run(0, {0x09, 0, 0, 0, 0, 0x06, c.cacheOn ? 1u : 0u}).status, 0);
        const int before = syncs();
        EXPECT_EQ(driver.run(1, c.entry).status, 0);
        EXPECT_EQ(syncs() > before, c.syncs);
    }
    // A failing sync fails the durable write.
    faulty->flushesUntilFailure = 0;
    faulty->failForever = true;
    EXPECT_EQ(driver.run(1, {0x00, 0, 1}).status, 0x04);
}

TEST(NVMeController, TheWriteThroughSettingPicksTheSync) {
    const struct {
        const char* setting;
        QCOW2Disk::CommitSync sync;
        int flushes, barriers;
    } cases[] = {
        {"full", QCOW2Disk::CommitSync::full, 1, 0},
        {"barrier", QCOW2Disk::CommitSync::barrier, 0, 1},
        {"none", QCOW2Disk::CommitSync::none, 0, 1},  // durable all the same
        {"always", QCOW2Disk::CommitSync::none, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ScratchFolder folder;
        const std::string path = folder.path("disk.qcow2");
        QCOW2Disk::create(path, 64 * MiB);
        auto storage = std::make_unique<test::FaultyStorage>(path);
        auto* faulty = storage.get();
        setenv("KORVANE_FUA_SYNC", c.setting, 1);
        NVMeTestDriver driver(QCOW2Disk::init(std::move(storage), [](auto, auto) {}));
        unsetenv("KORVANE_FUA_SYNC");
        EXPECT_EQ(driver.controller->writeThroughSync, c.sync);
        driver.enable();
        driver.createIOQueues(1, 16);
        const int flushes = faulty->flushCount, barriers = faulty->barrierCount;
        EXPECT_EQ(driver.run(1, {0x01, 0, 1, NVMeTestDriver::scratch, 0, 0, 0, 1u << 30}).status, 0);
        EXPECT_EQ(faulty->flushCount - flushes, c.flushes);
        EXPECT_EQ(faulty->barrierCount - barriers, c.barriers);
    }
}

TEST(NVMeController, LongTransfersTakeTheSegmentPath) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    auto storage = std::make_unique<test::FaultyStorage>(path);
    auto* faulty = storage.get();
    NVMeTestDriver driver(QCOW2Disk::init(std::move(storage), [](auto, auto) {}));
    driver.enable();
    driver.createIOQueues(1, 16);
    // Contiguous guest pages merge into one host buffer on the fast path: one write per cluster.
    for (uint64_t pages : {1022, 1023}) {
        SCOPED_TRACE(pages);
        std::vector<uint64_t> list;
        for (uint64_t i = 0; i < pages; ++i) list.push_back(NVMeTestDriver::scratch + i * page);
        const auto prp = driver.describe(list, 0, NVMeTestDriver::scratch + 8 * MiB);
        faulty->writes.clear();
        // NLB is 16 bits: 1022 pages are 8176 blocks.
        EXPECT_EQ(driver.run(1, {0x01, 0, 1, prp.prp1, prp.prp2, 0, 0, uint32_t(pages * 8 - 1)}).status, 0);
        if (pages == 1022)
            EXPECT_LE(faulty->writes.size(), 6u);
        else
            EXPECT_GE(faulty->writes.size(), 1023u);
    }
}

TEST(NVMeController, SavesAndRestoresItsState) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable(8);
    driver.createIOQueues(3, 16, false);
    driver.write32(0x0C, 1);
    ASSERT_EQ(driver.run(0, {0x09, 0, 0, 0, 0, 0x06, 0}).status, 0);
    const auto saved = driver.controller->saveState();
    const auto decoded = PropertyList::decode(saved);
    for (const char* key : {"controllerConfiguration", "status", "adminQueueAttributes", "adminSubmissionBase",
                            "adminCompletionBase", "interruptMask", "volatileWriteCache", "submissionQueues",
                            "completionQueues", "messageDue", "intxLevel"})
        EXPECT_NE(decoded.find(key), nullptr) << key;

    ScratchFolder other;
    NVMeTestDriver restored(other, 64 * MiB);
    restored.controller->restoreState(saved);
    EXPECT_EQ(restored.controller->saveState(), saved);
    EXPECT_EQ(restored.read32(0x14), 1u);
    EXPECT_EQ(restored.read32(0x0C), 1u);

    // A record missing a key, or with a wrong type, changes nothing.
    ScratchFolder third;
    NVMeTestDriver untouched(third, 64 * MiB);
    const auto before = untouched.controller->saveState();
    auto broken = decoded;
    broken.dictionary().erase("intxLevel");
    EXPECT_ANY_THROW(untouched.controller->restoreState(broken.encode()));
    auto wrong = decoded;
    wrong["status"] = PropertyList("ready");
    EXPECT_ANY_THROW(untouched.controller->restoreState(wrong.encode()));
    auto empty = decoded;
    empty["submissionQueues"]["0"]["size"] = PropertyList(0);
    EXPECT_ANY_THROW(untouched.controller->restoreState(empty.encode()));
    EXPECT_EQ(untouched.controller->saveState(), before);
}

TEST(NVMeController, StopEndsFetchingAndCompactionGivesSpaceBack) {
    ScratchFolder folder;
    NVMeTestDriver driver(folder, 64 * MiB);
    driver.enable();
    driver.createIOQueues(1, 16);
    auto& disk = *driver.controller->disk();
    ASSERT_TRUE(disk.writeBuffer(std::vector<uint8_t>(40 * MiB, 0x21).data(), 40 * MiB, 0));
    disk.discard(0, 36 * MiB);
    ASSERT_TRUE(disk.flush());
    driver.controller->compactDisk();  // not stopped yet: nothing happens
    EXPECT_GE(test::fileSize(driver.path), 40 * MiB);

    driver.controller->stop(dispatch::now() + std::chrono::seconds(5), nullptr);
    EXPECT_TRUE(driver.controller->workersFinished());
    driver.place(1, {0x00});
    driver.ring(1);
    EXPECT_FALSE(driver.take(1).has_value()) << "no command is fetched after the stop";
    testing::internal::CaptureStderr();
    driver.controller->compactDisk();
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("[nvme] compacted the disk: 36 MB shorter, in "), std::string::npos) << trace;
    EXPECT_LT(test::fileSize(driver.path), 10 * MiB);
    EXPECT_EQ(diskBytes(disk, 36 * MiB, 4 * MiB), std::vector<uint8_t>(4 * MiB, 0x21));
}

TEST(NVMeController, CreationFailsWithTheDisksError) {
    ScratchFolder folder;
    test::FakeRAM ram(1 << 20);
    try {
        NVMeController::make(folder.path("missing.qcow2"), ram.memory(), std::nullopt);
        FAIL();
    } catch (const QCOW2Error& error) {
        EXPECT_EQ(error.operation(), "open " + folder.path("missing.qcow2"));
    }
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, MiB);
    auto first = NVMeController::make(path, ram.memory(), std::nullopt);
    try {
        NVMeController::make(path, ram.memory(), std::nullopt);
        FAIL();
    } catch (const QCOW2Error& error) {
        EXPECT_STREQ(error.what(), "qcow2: the disk is in use");
    }
}

}  // namespace
}  // namespace korvane
