#include "app/installs/ParallelsDisk.h"
#include "app/installs/MachineImports.h"
#include "app/library/ImportProgress.h"

#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "platform/dispatch/Task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using http::testing::runShell;
using testing::readWhole;
using testing::shellOutput;
using testing::writeWhole;
using Error = ParallelsImportError;

const std::string baseGUID = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
const std::string topGUID = "{11111111-2222-3333-4444-555555555555}";
constexpr int64_t mebibyte = 1 << 20;

std::string descriptor(int64_t sectors, const std::string& images, const std::string& snapshots, const std::string& engine = "") {
    return "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n <Disk_Parameters>\n  <Disk_size>" +
           std::to_string(sectors) + "</Disk_size>\n  <Encryption><Engine>" + engine +
           "</Engine></Encryption>\n </Disk_Parameters>\n <StorageData>\n  <Storage>\n" + images +
           "  </Storage>\n </StorageData>\n <Snapshots>\n" + snapshots + " </Snapshots>\n</Parallels_disk_image>\n";
}

std::string image(const std::string& guid, const std::string& file, const std::string& type = "Compressed") {
    return "   <Image><GUID>" + guid + "</GUID><Type>" + type + "</Type><File>" + file + "</File></Image>\n";
}

std::string shot(const std::string& guid, const std::string& parent) {
    return "  <Shot><GUID>" + guid + "</GUID><ParentGUID>" + parent + "</ParentGUID></Shot>\n";
}

// Writes `bytes` at `offset` of a sparse raw file.
void poke(const fs::path& file, int64_t offset, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out << bytes;
}

// The overlay of layers as qemu-img sees them: each layer's allocated ranges (qemu-img map), newest
// on top, over zeros.
std::string overlay(const std::vector<fs::path>& newestFirst, int64_t size, const fs::path& scratch) {
    std::string result(static_cast<size_t>(size), '\0');
    for (auto layer = newestFirst.rbegin(); layer != newestFirst.rend(); ++layer) {
        runShell("qemu-img convert -f parallels -O raw '" + layer->string() + "' '" + (scratch / "layer.raw").string() + "'");
        const std::string raw = readWhole(scratch / "layer.raw");
        std::istringstream map(shellOutput("qemu-img map --output=human -f parallels '" + layer->string() + "' | tail -n +2"));
        for (std::string line; std::getline(map, line);) {
            std::istringstream fields(line);
            std::string offset, length;
            fields >> offset >> length;
            const int64_t start = std::stoll(offset, nullptr, 16), count = std::stoll(length, nullptr, 16);
            result.replace(static_cast<size_t>(start), static_cast<size_t>(count), raw.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
        }
    }
    return result;
}

class ParallelsDiskTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    fs::path hdd = folder / "harddisk.hdd";
    const int64_t size = 8 * mebibyte + 4096;  // the last cluster is short

    ParallelsDiskTest() {
        fs::create_directories(hdd);
        // The base holds data in clusters 0, 2 and 8; the snapshot changes clusters 2 and 5.
        const fs::path base = folder / "base.raw", top = folder / "top.raw";
        for (const auto& file : {base, top}) {
            std::ofstream(file, std::ios::binary).close();
            fs::resize_file(file, static_cast<uintmax_t>(size));
        }
        poke(base, 100, testing::pattern(5000, 1));
        poke(base, 2 * mebibyte + 7, testing::pattern(3000, 2));
        poke(base, 8 * mebibyte + 10, "end of disk");
        poke(top, 2 * mebibyte + 1000, testing::pattern(2000, 3));
        poke(top, 5 * mebibyte, testing::pattern(mebibyte, 4));
        runShell("qemu-img convert -f raw -O parallels '" + base.string() + "' '" + (hdd / "base.hds").string() + "'");
        runShell("qemu-img convert -f raw -O parallels '" + top.string() + "' '" + (hdd / "top.hds").string() + "'");
    }

    void writeDescriptor(const std::string& text) { writeWhole(hdd / "DiskDescriptor.xml", text); }
    void layered() {
        writeDescriptor(descriptor(size / 512, image(baseGUID, "base.hds") + image(topGUID, "top.hds"),
                                   shot(baseGUID, "{00000000-0000-0000-0000-000000000000}") + shot(topGUID, baseGUID) +
                                       "  <TopGUID>" + topGUID + "</TopGUID>\n"));
    }
};

TEST_F(ParallelsDiskTest, LayersReadAsTheirOverlayRawAndAsQCOW2) {
    layered();
    ParallelsDisk disk = ParallelsDisk::read(hdd, "Windows 11");
    EXPECT_EQ(disk.size, size);
    ASSERT_EQ(disk.layers.size(), 2u);
    EXPECT_EQ(disk.layers[0].file, hdd / "top.hds");
    const std::string expected = overlay({hdd / "top.hds", hdd / "base.hds"}, size, folder.path());

    const fs::path raw = folder / "out.raw";
    {
        int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        std::vector<double> reports;
        disk.writeRaw(fd, [&](double f) { reports.push_back(f); }, {});
        ::close(fd);
        EXPECT_EQ(reports.back(), 1.0);
    }
    EXPECT_TRUE(readWhole(raw) == expected);
    EXPECT_EQ(disk.allocatedBytes(), 4 * mebibyte) << "clusters 0, 2, 5 and 8";

    // Ranges, including one across the end and one at it.
    auto open = disk.openLayers();
    EXPECT_TRUE(disk.read(open, 2 * mebibyte - 10, 3000) == expected.substr(2 * mebibyte - 10, 3000));
    EXPECT_EQ(disk.read(open, size - 5, 100)->size(), 5u);
    EXPECT_FALSE(disk.read(open, size, 1));
    EXPECT_FALSE(disk.read(open, -1, 1));

    // Into QCOW2: qemu-img finds it sound and equal to the overlay.
    const fs::path qcow2 = folder / "disk.qcow2";
    korvane::QCOW2Disk::create(qcow2.string(), static_cast<uint64_t>(size));
    {
        auto target = korvane::QCOW2Disk::open(qcow2.string());
        disk.convert(*target, {}, {});
        target->close();
    }
    EXPECT_EQ(std::system(("qemu-img check -q '" + qcow2.string() + "'").c_str()), 0);
    EXPECT_EQ(std::system(("qemu-img compare -q -f raw -F qcow2 '" + raw.string() + "' '" + qcow2.string() + "'").c_str()), 0);
}

TEST_F(ParallelsDiskTest, ASingleImageWithoutSnapshotsAndAPlainImage) {
    writeDescriptor(descriptor(size / 512, image(baseGUID, "base.hds"), ""));
    EXPECT_EQ(ParallelsDisk::read(hdd, "x").layers, (std::vector<ParallelsDisk::Layer>{{hdd / "base.hds", false}}));
    runShell("cp --sparse=always '" + (folder / "base.raw").string() + "' '" + (hdd / "flat.hds").string() + "'");
    writeDescriptor(descriptor(size / 512, image(baseGUID, "flat.hds", "Plain"), ""));
    ParallelsDisk plain = ParallelsDisk::read(hdd, "x");
    ASSERT_TRUE(plain.layers.front().isPlain);
    EXPECT_LE(plain.allocatedBytes(), 3 * 4096 * 4);
    const fs::path raw = folder / "plain.raw";
    int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    plain.writeRaw(fd, {}, {});
    ::close(fd);
    EXPECT_TRUE(readWhole(raw) == readWhole(folder / "base.raw"));
}

TEST_F(ParallelsDiskTest, DescriptorsThatCannotBeImported) {
    const std::string zero = "{00000000-0000-0000-0000-000000000000}";
    auto edited = [](std::string text, const std::string& what, const std::string& with) {
        return text.replace(text.find(what), what.size(), with);
    };
    const std::string plain = descriptor(16384, image(baseGUID, "base.hds"), "");
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"encrypted", descriptor(16384, image(baseGUID, "base.hds"), "", "{a0000000-0000-0000-0000-000000000000}"),
         "“Work” is encrypted. Turn off its encryption in Parallels Desktop (Configure › Security), then import it."},
        {"split", edited(plain, "</StorageData>", "<Storage/></StorageData>"),
         "“Work” has a split disk. Merge it in Parallels Desktop first, with prl_disk_tool convert --merge."},
        {"no size", edited(plain, "16384", "12a"),
         "“Work” is missing its disk size, so it can't be imported."},
        {"a loop", descriptor(16384, image(baseGUID, "base.hds") + image(topGUID, "top.hds"),
                              shot(baseGUID, topGUID) + shot(topGUID, baseGUID) + "<TopGUID>" + topGUID + "</TopGUID>"),
         "“Work” is missing its disk images, so it can't be imported."},
        {"a file outside the folder", descriptor(16384, image(baseGUID, "../base.raw"), ""),
         "“Work” is missing its disk images, so it can't be imported."},
        {"the top is the chain's end", descriptor(16384, image(baseGUID, "base.hds"), "<TopGUID>" + zero + "</TopGUID>"),
         "“Work” is missing its disk images, so it can't be imported."},
        {"a size beyond 64 bits", descriptor(int64_t(1) << 62, image(baseGUID, "base.hds"), ""),
         "The VM's disk is in a format Brisel can't read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeDescriptor(c.text);
        try {
            ParallelsDisk::read(hdd, "Work");
            ADD_FAILURE() << "accepted";
        } catch (const ParallelsImportError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    writeDescriptor(descriptor(16384, image(baseGUID, "base.hds"), "", "{00000000-0000-0000-0000-000000000000}"));
    EXPECT_NO_THROW(ParallelsDisk::read(hdd, "Work"));
    fs::remove(hdd / "DiskDescriptor.xml");
    EXPECT_THROW(ParallelsDisk::read(hdd, "Work"), ParallelsImportError);
    // Entities are never expanded: a descriptor that tries to read a host file is no descriptor.
    writeDescriptor("<?xml version='1.0'?><!DOCTYPE d [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><Parallels_disk_image>"
                    "<Disk_Parameters><Disk_size>&x;</Disk_size></Disk_Parameters><StorageData><Storage/></StorageData>"
                    "</Parallels_disk_image>");
    EXPECT_THROW(ParallelsDisk::read(hdd, "Work"), ParallelsImportError);
}

TEST_F(ParallelsDiskTest, ImagesThatCannotBeRead) {
    const std::string good = readWhole(hdd / "base.hds");
    auto patched = [&](size_t offset, const std::string& bytes) {
        std::string copy = good;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"version 3", patched(16, le32(3))},
        {"no cluster size", patched(28, le32(0))},
        {"clusters over 64 MiB", patched(28, le32(256 * 1024))},
        {"a table beyond the file", patched(32, le32(1u << 30))},
        {"a cluster past the file's end", patched(64 + 4, le32(1000))},
        {"another magic", patched(0, "WithFreeSpace!!!")},
        {"a short header", good.substr(0, 40)},
    };
    writeDescriptor(descriptor(size / 512, image(baseGUID, "bad.hds"), ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeWhole(hdd / "bad.hds", c.bytes);
        ParallelsDisk disk = ParallelsDisk::read(hdd, "Work");
        try {
            disk.openLayers();
            ADD_FAILURE() << "accepted";
        } catch (const ParallelsImportError& error) {
            EXPECT_EQ(error.kind(), Error::Case::unsupportedDisk);
        }
    }
    // Layers whose clusters differ.
    runShell("qemu-img convert -f raw -O parallels -o cluster_size=2M '" + (folder / "top.raw").string() + "' '" +
             (hdd / "big.hds").string() + "'");
    writeDescriptor(descriptor(size / 512, image(baseGUID, "base.hds") + image(topGUID, "big.hds"),
                               shot(topGUID, baseGUID) + "<TopGUID>" + topGUID + "</TopGUID>"));
    EXPECT_THROW(ParallelsDisk::read(hdd, "Work").openLayers(), ParallelsImportError);
}

TEST_F(ParallelsDiskTest, CancellingStopsTheCopy) {
    layered();
    ParallelsDisk disk = ParallelsDisk::read(hdd, "Work");
    int fd = ::open((folder / "out.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_THROW(disk.writeRaw(fd, {}, [] { return true; }), dispatch::Cancelled);
    ::close(fd);
}

TEST_F(ParallelsDiskTest, AnExpandedDiskIsWrittenAndForcedToStorageOrCancelled) {
    writeDescriptor(descriptor(size / 512, image(baseGUID, "base.hds"), ""));
    ParallelsDisk disk = ParallelsDisk::read(hdd, "Work");
    const fs::path raw = folder / "expanded.raw";
    int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ImportCancellation cancellation;
    std::vector<double> reports;
    writeExpandedDisk(disk, fd, [&](double f) { reports.push_back(f); }, cancellation);
    ::close(fd);
    EXPECT_TRUE(readWhole(raw) == readWhole(folder / "base.raw"));
    ASSERT_FALSE(reports.empty());
    cancellation.cancel();
    fd = ::open(raw.c_str(), O_WRONLY);
    EXPECT_THROW(writeExpandedDisk(disk, fd, {}, cancellation), dispatch::Cancelled);
    ::close(fd);
    EXPECT_TRUE(cancellation.isCancelled()) << "the flag stays set";
}

TEST_F(ParallelsDiskTest, AnImportRequestKeepsTheReadingsError) {
    ImportRequest request = ImportRequest::make(folder / "Not A Machine.pvm", folder / "Drive");
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(request.result));
    EXPECT_TRUE(std::get<std::exception_ptr>(request.result));
    EXPECT_EQ(request.location, folder / "Drive");
    EXPECT_NE(ImportRequest::make(folder / "x.pvm", std::nullopt).id, request.id);
}

}  // namespace
}  // namespace brisel
