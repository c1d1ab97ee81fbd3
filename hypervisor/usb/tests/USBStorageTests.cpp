#include "hypervisor/usb/USBStorage.h"

#include "hypervisor/device/EngineError.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using brisel::PropertyList;

class StorageFolder {
public:
    StorageFolder() : m_path(fs::temp_directory_path() / ("usb-storage-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(counter++))) {
        fs::create_directories(m_path);
    }
    ~StorageFolder() { fs::remove_all(m_path); }
    fs::path file(const std::string& name, size_t bytes) const {
        std::ofstream(m_path / name, std::ios::binary) << std::string(bytes, '\x5A');
        return m_path / name;
    }
    const fs::path& path() const { return m_path; }

private:
    static inline int counter = 0;
    fs::path m_path;
};

TEST(USBStorage, OpensTheFileWithTheBlockSizeOfItsKind) {
    StorageFolder folder;
    const struct {
        const char* name;
        size_t bytes;
        bool optical;
        uint32_t blockSize;
        uint64_t blockCount;
    } cases[] = {
        {"disk.img", 1024 * 1024, false, 512, 2048},
        {"odd.img", 1000, false, 512, 1},
        {"empty.img", 0, false, 512, 0},
        {"dvd.iso", 2048 * 10 + 100, true, 2048, 10},
        {"small.iso", 2047, true, 2048, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        USBStorage storage(folder.file(c.name, c.bytes), c.optical, 4, "Brisel USB Disk");
        EXPECT_EQ(storage.blockSize(), c.blockSize);
        EXPECT_EQ(storage.blockCount(), c.blockCount);
        EXPECT_EQ(storage.isOptical(), c.optical);
        EXPECT_EQ(storage.writable(), !c.optical);
        EXPECT_EQ(storage.path(), folder.path() / c.name);
        EXPECT_EQ(storage.speed(), 3);
    }
}

TEST(USBStorage, FilesThatCantBeOpenedFailWithTheSystemError) {
    StorageFolder folder;
    const fs::path missing = folder.path() / "missing.img";
    const struct {
        const char* name;
        fs::path path;
        bool optical;
        int error;
    } cases[] = {
        {"missing disk", missing, false, ENOENT},
        {"missing DVD", missing, true, ENOENT},
        {"a folder as a disk", folder.path(), false, EISDIR},
        {"a folder as a DVD", folder.path(), true, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            USBStorage storage(c.path, c.optical, 3, "Brisel DVD-ROM");
            FAIL() << "opened";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::system);
            EXPECT_EQ(error.operation(), "open " + c.path.string());
            EXPECT_EQ(error.code(), uint32_t(c.error));
            EXPECT_EQ(std::string(error.what()), "open " + c.path.string() + " failed: " + std::strerror(c.error));
        }
    }
    // Nothing was created on the way.
    EXPECT_FALSE(fs::exists(missing));
}

TEST(USBStorage, ControlRequests) {
    StorageFolder folder;
    USBStorage storage(folder.file("answers.img", 4096), false, 6, "Brisel Answers");
    auto string = [&](uint8_t index) { return storage.control(0x80, 6, uint16_t(0x0300 | index), 0x0409, 255, {}); };
    auto text = [](const Bytes& descriptor) {
        std::string result;
        for (size_t i = 2; i + 1 < descriptor.size(); i += 2) result += char(descriptor[i]);
        return result;
    };
    EXPECT_EQ(storage.control(0x80, 6, 0x0100, 0, 18, {}),
              (Bytes{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x27, 0x06, 0x06, 0x00, 0x00, 0x01, 1, 2, 3, 1}));
    auto configuration = storage.control(0x80, 6, 0x0200, 0, 255, {});
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->size(), 32u);
    EXPECT_EQ((*configuration)[14], 0x08);
    EXPECT_EQ((*configuration)[15], 0x06);
    EXPECT_EQ((*configuration)[16], 0x50);
    EXPECT_EQ(string(0), (Bytes{0x04, 0x03, 0x09, 0x04}));
    EXPECT_EQ(text(*string(1)), "Brisel");
    EXPECT_EQ(text(*string(2)), "Brisel Answers");
    EXPECT_EQ(text(*string(3)), "BRISEL000006");
    EXPECT_FALSE(string(4));
    EXPECT_EQ(storage.control(0x80, 0, 0, 0, 2, {}), (Bytes{0, 0}));
    EXPECT_EQ(storage.control(0x82, 0, 0, 0x81, 2, {}), (Bytes{0, 0}));
    EXPECT_EQ(storage.control(0x80, 8, 0, 0, 1, {}), Bytes{1});
    EXPECT_EQ(storage.control(0xA1, 0xFE, 0, 0, 1, {}), Bytes{0});
    EXPECT_EQ(storage.control(0x00, 9, 1, 0, 0, {}), Bytes{});
    EXPECT_EQ(storage.control(0x02, 1, 0, 0x81, 0, {}), Bytes{});
    EXPECT_EQ(storage.control(0x21, 0xFF, 0, 0, 0, {}), Bytes{});
    EXPECT_FALSE(storage.control(0x80, 6, 0x0400, 0, 9, {}));
    EXPECT_FALSE(storage.control(0xC0, 1, 0, 0, 1, {}));
}

TEST(USBStorage, SavedStateRoundTripsAndReceiveCutsChunks) {
    StorageFolder folder;
    USBStorage storage(folder.file("disk.img", 4096), false, 4, "Brisel USB Disk");
    PropertyList state;
    state["pendingIn"] = PropertyList(PropertyList::Array{PropertyList(PropertyList::Data{Bytes(2048, 7)}),
                                                          PropertyList(PropertyList::Data{Bytes(13, 9)})});
    state["outTag"] = PropertyList(int64_t(0xDEADBEEF));
    state["outCommand"] = PropertyList(PropertyList::Data{{0x2A, 0, 0, 0, 0, 0, 0, 0, 8, 0}});
    state["outExpected"] = PropertyList(int64_t(4096));
    state["outReceived"] = PropertyList(PropertyList::Data{Bytes(512, 1)});
    state["sense"] = PropertyList(PropertyList::Data{{0x05, 0x24, 0x00}});
    state["mediaChanged"] = PropertyList(false);
    storage.restoreState(state.encode());
    EXPECT_EQ(PropertyList::decode(storage.saveState()), state);
    // A 2048-byte chunk read 512 bytes at a time, then the status wrapper on its own.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(storage.receive(1, 512), Bytes(512, 7));
    EXPECT_EQ(storage.receive(1, 0), Bytes{});
    EXPECT_EQ(storage.receive(1, 512), Bytes(13, 9));
    EXPECT_FALSE(storage.receive(1, 512));
}

TEST(USBStorage, ResetDropsTheQueuesButKeepsTheSense) {
    StorageFolder folder;
    USBStorage storage(folder.file("disk.img", 4096), false, 4, "Brisel USB Disk");
    PropertyList state;
    state["pendingIn"] = PropertyList(PropertyList::Array{PropertyList(PropertyList::Data{{1}})});
    state["sense"] = PropertyList(PropertyList::Data{{0x06, 0x28, 0x00}});
    state["mediaChanged"] = PropertyList(true);
    storage.restoreState(state.encode());
    storage.control(0x21, 0xFF, 0, 0, 0, {});
    PropertyList after = PropertyList::decode(storage.saveState());
    EXPECT_TRUE(after.find("pendingIn")->array().empty());
    EXPECT_EQ(after.find("sense")->data().bytes, (Bytes{0x06, 0x28, 0x00}));
    // A device reset keeps everything.
    storage.restoreState(state.encode());
    storage.reset(0);
    EXPECT_EQ(storage.receive(1, 10), Bytes{1});
}

TEST(USBStorage, RestoreRules) {
    StorageFolder folder;
    auto base = [] {
        PropertyList state;
        state["pendingIn"] = PropertyList(PropertyList::Array{});
        state["sense"] = PropertyList(PropertyList::Data{{0x02, 0x3A, 0x00}});
        state["mediaChanged"] = PropertyList(false);
        return state;
    };
    {
        SCOPED_TRACE("a waiting command without its received bytes is dropped");
        USBStorage storage(folder.file("a.img", 512), false, 4, "Brisel USB Disk");
        PropertyList state = base();
        state["outTag"] = PropertyList(int64_t(1));
        state["outCommand"] = PropertyList(PropertyList::Data{{0x2A}});
        state["outExpected"] = PropertyList(int64_t(512));
        storage.restoreState(state.encode());
        EXPECT_FALSE(PropertyList::decode(storage.saveState()).find("outTag"));
    }
    {
        SCOPED_TRACE("sense of another length keeps the current sense");
        USBStorage storage(folder.file("b.img", 512), false, 4, "Brisel USB Disk");
        storage.restoreState(base().encode());
        PropertyList state = base();
        state["sense"] = PropertyList(PropertyList::Data{{1, 2}});
        storage.restoreState(state.encode());
        EXPECT_EQ(PropertyList::decode(storage.saveState()).find("sense")->data().bytes, (Bytes{0x02, 0x3A, 0x00}));
    }
    const struct {
        const char* name;
        const char* key;
        PropertyList value;
    } damaged[] = {
        {"no pending list", "pendingIn", PropertyList(int64_t(1))},
        {"no media flag", "mediaChanged", PropertyList("yes")},
        {"tag above 32 bits", "outTag", PropertyList(int64_t(1) << 33)},
        {"received beyond expected", "outReceived", PropertyList(PropertyList::Data{Bytes(600, 0)})},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        USBStorage storage(folder.file("c.img", 512), false, 4, "Brisel USB Disk");
        PropertyList state = base();
        state["outTag"] = PropertyList(int64_t(1));
        state["outCommand"] = PropertyList(PropertyList::Data{{0x2A}});
        state["outExpected"] = PropertyList(int64_t(512));
        state["outReceived"] = PropertyList(PropertyList::Data{});
        state[c.key] = c.value;
        EXPECT_ANY_THROW(storage.restoreState(state.encode()));
        EXPECT_TRUE(PropertyList::decode(storage.saveState()).find("mediaChanged")->boolean());
    }
}

}  // namespace
}  // namespace korvane
