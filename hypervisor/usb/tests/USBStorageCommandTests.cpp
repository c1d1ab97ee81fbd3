// The Bulk-Only Transport and the SCSI and MMC commands of the USB drive, driven as a host
// drives them: command wrappers out, data and status wrappers in.
#include "hypervisor/usb/USBStorage.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class StorageCommands : public testing::Test {
protected:
    StorageCommands() { fs::create_directories(folder); }
    ~StorageCommands() override { fs::remove_all(folder); }

    // A file whose byte i is i * 7 + i / 512 (so every block differs).
    fs::path file(const std::string& name, size_t bytes) {
        std::string data(bytes, 0);
        for (size_t i = 0; i < bytes; ++i) data[i] = char(uint8_t(i * 7 + i / 512));
        std::ofstream(folder / name, std::ios::binary) << data;
        return folder / name;
    }
    static Bytes expected(size_t from, size_t bytes) {
        Bytes data(bytes);
        for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t((from + i) * 7 + (from + i) / 512);
        return data;
    }

    static Bytes cbw(uint32_t tag, uint32_t length, bool toHost, Bytes command, uint8_t commandLength = 0) {
        Bytes wrapper{0x55, 0x53, 0x42, 0x43, uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24),
                      uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24),
                      uint8_t(toHost ? 0x80 : 0), 0, commandLength ? commandLength : uint8_t(command.size())};
        command.resize(16, 0);
        wrapper.insert(wrapper.end(), command.begin(), command.end());
        return wrapper;
    }
    struct Status {
        uint32_t tag = 0, residue = 0;
        int status = -1;
    };
    static Status status(const Bytes& wrapper) {
        EXPECT_EQ(wrapper.size(), 13u);
        if (wrapper.size() != 13) return {};
        EXPECT_EQ(Bytes(wrapper.begin(), wrapper.begin() + 4), (Bytes{0x55, 0x53, 0x42, 0x53}));
        auto word = [&](size_t at) { return uint32_t(wrapper[at] | wrapper[at + 1] << 8 | wrapper[at + 2] << 16 | uint32_t(wrapper[at + 3]) << 24); };
        return {word(4), word(8), wrapper[12]};
    }
    // One data-in command: its data (in pieces of `piece` bytes) and its status.
    std::pair<Bytes, Status> in(USBStorage& device, Bytes command, uint32_t length, int piece = 512) {
        device.send(2, cbw(++tag, length, true, std::move(command)));
        Bytes data;
        if (length) {
            while (true) {
                auto chunk = device.receive(1, piece);
                if (!chunk) break;
                if (chunk->size() == 13 && chunk->at(0) == 0x55 && chunk->at(3) == 0x53) return {data, status(*chunk)};
                data.insert(data.end(), chunk->begin(), chunk->end());
                if (chunk->size() < size_t(piece)) break;
            }
        }
        auto wrapper = device.receive(1, 13);
        EXPECT_TRUE(wrapper);
        Status s = wrapper ? status(*wrapper) : Status{};
        EXPECT_EQ(s.tag, tag);
        return {data, s};
    }
    Bytes sense(USBStorage& device) { return in(device, {0x03, 0, 0, 0, 18, 0}, 18).first; }

    fs::path folder = fs::temp_directory_path() / ("usb-scsi-" + std::to_string(getpid()) + "-" +
                                                   testing::UnitTest::GetInstance()->current_test_info()->name());
    uint32_t tag = 0x100;
};

Bytes read10(uint32_t address, uint16_t count) {
    return {0x28, 0, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0,
            uint8_t(count >> 8), uint8_t(count), 0};
}
Bytes write10(uint32_t address, uint16_t count) {
    Bytes command = read10(address, count);
    command[0] = 0x2A;
    return command;
}

TEST_F(StorageCommands, TheFirstTestUnitReadyReportsTheMediumChangeOnce) {
    USBStorage disk(file("disk.img", 1 << 20), false, 4, "Brisel USB Disk");
    auto [none, first] = in(disk, {0, 0, 0, 0, 0, 0}, 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(first.status, 1);
    Bytes s = sense(disk);
    ASSERT_EQ(s.size(), 18u);
    EXPECT_EQ(s[0], 0x70);
    EXPECT_EQ(s[2], 6);
    EXPECT_EQ(s[7], 10);
    EXPECT_EQ(s[12], 0x28);
    EXPECT_EQ(in(disk, {0, 0, 0, 0, 0, 0}, 0).second.status, 0);
    EXPECT_EQ(sense(disk)[2], 0) << "no sense after a passing command";
}

TEST_F(StorageCommands, RepliesOfBothKinds) {
    USBStorage disk(file("disk.img", 1 << 20), false, 4, "Brisel USB Disk");
    USBStorage dvd(file("dvd.iso", 1 << 22), true, 3, "Brisel DVD-ROM");
    auto inquiry = in(dvd, {0x12, 0, 0, 0, 36, 0}, 36).first;
    ASSERT_EQ(inquiry.size(), 36u);
    EXPECT_EQ(inquiry[0], 0x05);
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.end()), "Brisel  Virtual DVD-ROM 1.0 ");
    inquiry = in(disk, {0x12, 0, 0, 0, 36, 0}, 36).first;
    EXPECT_EQ(inquiry[0], 0x00);
    EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 32), "Virtual Disk    ");
    const struct {
        const char* name;
        USBStorage& device;
        Bytes command;
        uint32_t length;
        Bytes reply;
    } cases[] = {
        {"VPD pages", disk, {0x12, 1, 0x00, 0, 255, 0}, 255, {0, 0, 0, 3, 0, 0x80, 0x83}},
        {"VPD serial", disk, {0x12, 1, 0x80, 0, 255, 0}, 255, {0, 0x80, 0, 10, 'B', 'R', 'I', 'S', 'E', 'L', '0', '0', '0', '1'}},
        {"VPD 0x83", dvd, {0x12, 1, 0x83, 0, 255, 0}, 255, {5, 0x83, 0, 0}},
        {"capacity of a disk", disk, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {0, 0, 0x07, 0xFF, 0, 0, 0x02, 0}},
        {"capacity of a DVD", dvd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {0, 0, 0x07, 0xFF, 0, 0, 0x08, 0}},
        {"mode sense of a DVD", dvd, {0x1A, 0, 0x3F, 0, 192, 0}, 192, {3, 0, 0x80, 0}},
        {"mode sense of a disk", disk, {0x1A, 0, 0x3F, 0, 192, 0}, 192, {3, 0, 0, 0}},
        {"mode sense(10)", dvd, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}, 8, {0, 6, 0, 0x80, 0, 0, 0, 0}},
        {"format capacities", disk, {0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12, {0, 0, 0, 8, 0, 0, 0x08, 0, 2, 0, 2, 0}},
        {"configuration", dvd, {0x46, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 16,
         {0, 0, 0, 0x0C, 0, 0, 0, 0x10, 0, 0, 3, 4, 0, 0x10, 1, 0}},
        {"event status", dvd, {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8, {0, 6, 4, 0x10, 0, 2, 0, 0}},
        {"TOC in MSF", dvd, {0x43, 2, 0, 0, 0, 0, 0, 0, 20, 0}, 20,
         {0, 0x12, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0, 0, 0x14, 0xAA, 0, 0, 0, 0x1D, 0x17}},
        {"TOC in LBA", dvd, {0x43, 0, 0, 0, 0, 0, 0, 0, 20, 0}, 20,
         {0, 0x12, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x14, 0xAA, 0, 0, 0, 0x08, 0}},
        {"session information", dvd, {0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}, 12, {0, 0x0A, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}},
        {"a reply cut to the wrapper's length", disk, {0x12, 0, 0, 0, 36, 0}, 5, {0, 0x80, 5, 2, 0x1F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [data, s] = in(c.device, c.command, c.length);
        EXPECT_EQ(data, c.reply);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.residue, c.length - c.reply.size());
    }
}

TEST_F(StorageCommands, FailuresAndTheirSense) {
    USBStorage disk(file("disk.img", 4 * 512), false, 4, "Brisel USB Disk");
    USBStorage dvd(file("dvd.iso", 4 * 2048), true, 3, "Brisel DVD-ROM");
    USBStorage empty(file("empty.img", 100), false, 4, "Brisel USB Disk");
    const struct {
        const char* name;
        USBStorage& device;
        Bytes command;
        uint32_t length;
        Bytes sense;  // key, ASC, ASCQ
    } cases[] = {
        {"unknown command", disk, {0xFF}, 0, {5, 0x20, 0}},
        {"empty command block", disk, {}, 0, {5, 0x20, 0}},
        {"optical command on a disk", disk, {0x46, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 16, {5, 0x20, 0}},
        {"another service action", disk, {0x9E, 0x11}, 32, {5, 0x20, 0}},
        {"read one block past the end", disk, read10(3, 2), 1024, {5, 0x21, 0}},
        {"read(16) whose end wraps", disk, {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0}, 512,
         {5, 0x21, 0}},
        {"capacity of an empty medium", empty, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {2, 0x3A, 0}},
        {"capacity(16) of an empty medium", empty, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, {2, 0x3A, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [data, s] = in(c.device, c.command, c.length);
        EXPECT_TRUE(data.empty());
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.residue, c.length);
        Bytes got = sense(c.device);
        EXPECT_EQ((Bytes{got[2], got[12], got[13]}), c.sense);
    }
}

TEST_F(StorageCommands, ReadsComeFromTheFileInTheHostsPieces) {
    USBStorage disk(file("disk.img", 64 * 512), false, 4, "Brisel USB Disk");
    auto [data, s] = in(disk, read10(3, 8), 8 * 512, 512);
    EXPECT_EQ(data, expected(3 * 512, 8 * 512));
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.residue, 0u);
    // A count of 0 with room for a block: an empty piece and the whole length as residue.
    std::tie(data, s) = in(disk, read10(0, 0), 512);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(s.residue, 512u);
    EXPECT_EQ(s.status, 0);
    // A wrapper shorter than the blocks asked for reads only what it lets through.
    std::tie(data, s) = in(disk, read10(0, 64), 1000, 4096);
    EXPECT_EQ(data, expected(0, 1000));
    EXPECT_EQ(s.residue, 0u);
}

TEST_F(StorageCommands, AGuestsHugeTransferLengthAllocatesNothingUpFront) {
    USBStorage disk(file("disk.img", 8 * 512), false, 4, "Brisel USB Disk");
    // 4 GiB announced, one block asked for: one block arrives, the residue covers the rest.
    auto [data, s] = in(disk, read10(1, 1), 0xFFFFFFFF, 1 << 16);
    EXPECT_EQ(data, expected(512, 512));
    EXPECT_EQ(s.residue, 0xFFFFFFFFu - 512);
    // A write that announces 4 GiB and sends a little stays waiting, holding only what came.
    disk.send(2, cbw(7, 0xFFFFFFFF, false, write10(0, 1)));
    disk.send(2, Bytes(512, 0xEE));
    auto state = brisel::PropertyList::decode(disk.saveState());
    EXPECT_LE(state.find("outReceived")->data().bytes.size(), 512u);
    EXPECT_FALSE(disk.receive(1, 13)) << "no status until all the data has come";
}

TEST_F(StorageCommands, AReadThatFindsTheFileShorterFailsWhereTheDataStops) {
    const fs::path path = file("disk.img", 8 * 512);
    USBStorage disk(path, false, 4, "Brisel USB Disk");
    fs::resize_file(path, 2 * 512);
    auto [data, s] = in(disk, read10(0, 4), 4 * 512, 4 * 512);
    EXPECT_EQ(data, expected(0, 2 * 512));
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.residue, 2u * 512);
    Bytes got = sense(disk);
    EXPECT_EQ((Bytes{got[2], got[12]}), (Bytes{3, 0x11}));
}

TEST_F(StorageCommands, WritesArriveInBuffersAndReachTheFile) {
    const fs::path path = file("disk.img", 16 * 512);
    USBStorage disk(path, false, 4, "Brisel USB Disk");
    disk.send(2, cbw(9, 4096, false, write10(2, 8)));
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(disk.receive(1, 13)) << i;
        disk.send(2, Bytes(512, uint8_t(0xA0 + i)));
    }
    auto wrapper = disk.receive(1, 13);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(status(*wrapper).status, 0);
    EXPECT_EQ(status(*wrapper).residue, 0u);
    auto [data, s] = in(disk, read10(2, 8), 4096, 4096);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(data[size_t(512 * i)], 0xA0 + i);
    EXPECT_EQ(in(disk, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).second.status, 0) << "SYNCHRONIZE CACHE";
}

TEST_F(StorageCommands, RefusedWritesTakeAllTheirDataFirstAndWriteNothing) {
    USBStorage disk(file("disk.img", 16 * 512), false, 4, "Brisel USB Disk");
    USBStorage dvd(file("dvd.iso", 4 * 2048), true, 3, "Brisel DVD-ROM");
    const struct {
        const char* name;
        USBStorage& device;
        Bytes command;
        uint32_t length;
        Bytes sense;
    } cases[] = {
        {"a DVD", dvd, write10(0, 1), 2048, {7, 0x27, 0}},
        {"too few bytes for the blocks", disk, write10(0, 8), 4 * 512, {5, 0x21, 0}},
        {"past the end", disk, write10(15, 2), 2 * 512, {5, 0x21, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.device.send(2, cbw(11, c.length, false, c.command));
        for (uint32_t sent = 0; sent < c.length; sent += 512) {
            EXPECT_FALSE(c.device.receive(1, 13));
            c.device.send(2, Bytes(512, 0x11));
        }
        auto wrapper = c.device.receive(1, 13);
        ASSERT_TRUE(wrapper);
        EXPECT_EQ(status(*wrapper).status, 1);
        EXPECT_EQ(status(*wrapper).residue, 0u);
        Bytes got = sense(c.device);
        EXPECT_EQ((Bytes{got[2], got[12], got[13]}), c.sense);
    }
    auto [data, s] = in(disk, read10(0, 16), 16 * 512, 16 * 512);
    EXPECT_EQ(data, expected(0, 16 * 512)) << "nothing written";
}

TEST_F(StorageCommands, WhatIsNotACommandWrapperIsIgnored) {
    USBStorage disk(file("disk.img", 4 * 512), false, 4, "Brisel USB Disk");
    disk.send(2, Bytes(30, 0x55));
    Bytes notCBW = cbw(1, 0, false, {0});
    notCBW[3] = 0x53;  // "USBS"
    disk.send(2, notCBW);
    EXPECT_FALSE(disk.receive(1, 13));
    // A command block length above 16 counts as 16.
    disk.send(2, cbw(5, 36, true, {0x12, 0, 0, 0, 36, 0}, 31));
    EXPECT_EQ(disk.receive(1, 36)->size(), 36u);
    EXPECT_EQ(status(*disk.receive(1, 13)).tag, 5u);
    // A reset between a write wrapper and its data turns the data into (ignored) wrappers.
    disk.send(2, cbw(6, 512, false, write10(0, 1)));
    disk.control(0x21, 0xFF, 0, 0, 0, {});
    disk.send(2, Bytes(512, 0x11));
    EXPECT_FALSE(disk.receive(1, 13));
}

TEST_F(StorageCommands, ASavedStateKeepsAReadInProgressAsItsPlaceInTheFile) {
    USBStorage disk(file("disk.img", 64 * 512), false, 4, "Brisel USB Disk");
    disk.send(2, cbw(21, 32 * 512, true, read10(4, 32)));
    EXPECT_EQ(*disk.receive(1, 4096), expected(4 * 512, 4096));
    const auto state = disk.saveState();
    EXPECT_LT(state.size(), 1024u) << "the data is not in the state";
    USBStorage restored(folder / "disk.img", false, 4, "Brisel USB Disk");
    restored.restoreState(state);
    Bytes rest;
    while (rest.size() < 24 * 512) {
        auto piece = restored.receive(1, 4096);
        ASSERT_TRUE(piece);
        rest.insert(rest.end(), piece->begin(), piece->end());
    }
    EXPECT_EQ(rest, expected(12 * 512, 24 * 512));
    EXPECT_EQ(status(*restored.receive(1, 13)).tag, 21u);
}

}  // namespace
}  // namespace korvane
