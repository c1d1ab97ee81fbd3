#include "app/installs/MachineTransfer.h"

#include "app/installs/AppleArchive.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::shellOutput;
using testing::writeWhole;

const std::string lzfseTool = std::string(BRISEL_LZFSE_PREFIX) + "/bin/lzfse";

uint64_t big(const std::string& bytes, size_t at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

uint64_t little(const std::string& bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// The plain stream of a transfer file, each compressed block decoded by Debian's lzfse tool.
std::string decodeWithTool(const fs::path& file, const fs::path& scratch) {
    const std::string bytes = readWhole(file);
    EXPECT_EQ(bytes.substr(0, 4), "pbze");
    EXPECT_EQ(big(bytes, 4), 1u << 20);
    std::string plain;
    for (size_t at = 12; at < bytes.size();) {
        const uint64_t size = big(bytes, at), stored = big(bytes, at + 8);
        const std::string block = bytes.substr(at + 16, stored);
        at += 16 + stored;
        if (stored == size) {
            plain += block;
            continue;
        }
        writeWhole(scratch / "block", block);
        shellOutput("LD_LIBRARY_PATH='" + std::string(BRISEL_LZFSE_PREFIX) + "/lib/x86_64-linux-gnu' '" + lzfseTool +
                    "' -decode -i '" + (scratch / "block").string() + "' -o '" + (scratch / "plain").string() + "'");
        const std::string decoded = readWhole(scratch / "plain");
        EXPECT_EQ(decoded.size(), size);
        plain += decoded;
    }
    return plain;
}

struct Entry {
    std::string name;
    uint64_t mode;
    uint64_t size;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Walks the plain stream as the format note lays it out, independently of the reader under test.
std::vector<Entry> walk(const std::string& plain) {
    std::vector<Entry> entries;
    for (size_t at = 0; at < plain.size();) {
        EXPECT_EQ(plain.substr(at, 4), "AA01");
        const size_t length = little(plain, at + 4, 2);
        Entry entry{};
        size_t field = at + 6;
        EXPECT_EQ(plain.substr(field, 5), "TYP1F");
        field += 5;
        EXPECT_EQ(plain.substr(field, 4), "PATP");
        const size_t nameLength = little(plain, field + 4, 2);
        entry.name = plain.substr(field + 6, nameLength);
        field += 6 + nameLength;
        EXPECT_EQ(plain.substr(field, 3), "MOD");
        const int modeWidth = plain[field + 3] - '0';
        entry.mode = little(plain, field + 4, modeWidth);
        field += 4 + modeWidth;
        EXPECT_EQ(plain.substr(field, 3), "DAT");
        const char kind = plain[field + 3];
        const int width = kind == 'A' ? 2 : kind == 'B' ? 4 : 8;
        entry.size = little(plain, field + 4, width);
        field += 4 + width;
        EXPECT_EQ(field - at, length) << "exactly four fields";
        entries.push_back(entry);
        at += length + entry.size;
    }
    return entries;
}

uint64_t allocated(const fs::path& file) {
    struct stat status {};
    ::stat(file.c_str(), &status);
    return static_cast<uint64_t>(status.st_blocks) * 512;
}

class MachineTransferTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    fs::path bundle = folder / "Work.brisel";
    const std::string configuration = "{\n  \"name\" : \"Work\"\n}";
    const uint64_t diskSize = 130u << 20;

    MachineTransferTest() {
        fs::create_directories(bundle / "Snapshots");
        // A sparse disk with data at both ends.
        {
            std::ofstream disk(bundle / "disk.qcow2", std::ios::binary);
            disk << testing::pattern(3 << 20);
            disk.seekp(static_cast<std::streamoff>(diskSize - 5));
            disk << "tail!";
        }
        writeWhole(bundle / "vars.fd", testing::pattern(1 << 20, 7));
        fs::permissions(bundle / "vars.fd", fs::perms(0600));
        writeWhole(bundle / "tpm.state", "");
        writeWhole(bundle / "base.json", "{\"guest\":\"windows\"}");
        writeWhole(bundle / "config.json", "the stored configuration, which does not travel");
        writeWhole(bundle / "Snapshots" / "one.qcow2", "snapshot");
        writeWhole(bundle / "session.vzvmsave", "saved");
    }
};

TEST_F(MachineTransferTest, OnlyTheMachineFilesTravelAndComeBackAsTheyWere) {
    const auto names = MachineTransfer::transferFileNames(bundle, GuestOS::windows);
    EXPECT_EQ(names, (std::vector<std::string>{"disk.qcow2", "vars.fd", "tpm.state", "base.json"}));
    const fs::path destination = folder / "Work.briselvm";
    std::vector<double> reports;
    MachineTransfer::compressFiles(bundle, names, configuration, destination, [&](double f) { reports.push_back(f); }, {});
    EXPECT_FALSE(fs::exists(folder / "Work.briselvm.part"));
    EXPECT_LT(fs::file_size(destination), 8u << 20) << "the holes compress";
    EXPECT_EQ(reports.size(), 2u) << "once per 64 MiB";

    // Every block decodes with Debian's lzfse, and the stream walks entry by entry.
    fs::create_directories(folder / "scratch");
    const std::string plain = decodeWithTool(destination, folder / "scratch");
    EXPECT_EQ(walk(plain), (std::vector<Entry>{{"disk.qcow2", 0644, diskSize},
                                               {"vars.fd", 0600, 1u << 20},
                                               {"tpm.state", 0644, 0},
                                               {"base.json", 0644, 19},
                                               {"config.json", 0644, configuration.size()}}));
    EXPECT_TRUE(plain.ends_with(configuration));

    const fs::path staging = folder / "staging";
    MachineTransfer::extractArchive(destination, staging,
                                    {"disk.qcow2", "vars.fd", "tpm.state", "base.json", "config.json"}, {}, {});
    for (const char* name : {"disk.qcow2", "vars.fd", "tpm.state", "base.json"})
        EXPECT_EQ(std::system(("cmp -s '" + (bundle / name).string() + "' '" + (staging / name).string() + "'").c_str()), 0) << name;
    EXPECT_EQ(readWhole(staging / "config.json"), configuration);
    EXPECT_EQ(fs::status(staging / "vars.fd").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_LT(allocated(staging / "disk.qcow2"), 16u << 20) << "holes are punched again";
    EXPECT_FALSE(fs::exists(staging / "Snapshots"));

    // Unpacking into a folder that exists fails before anything is read.
    EXPECT_ANY_THROW(MachineTransfer::extractArchive(destination, staging, {"vars.fd"}, {}, {}));
}

TEST_F(MachineTransferTest, ACancelledCompressionLeavesNoPartAndTheOldFile) {
    const fs::path destination = folder / "Work.briselvm";
    writeWhole(destination, "an earlier transfer file");
    int asked = 0;
    EXPECT_THROW(MachineTransfer::compressFiles(bundle, MachineTransfer::transferFileNames(bundle, GuestOS::windows), configuration,
                                                destination, {}, [&] { return ++asked > 2; }),
                 dispatch::Cancelled);
    EXPECT_FALSE(fs::exists(folder / "Work.briselvm.part"));
    EXPECT_EQ(readWhole(destination), "an earlier transfer file");

    // A cancel while unpacking ends with the cancellation too.
    MachineTransfer::compressFiles(bundle, {"disk.qcow2"}, configuration, destination, {}, {});
    EXPECT_THROW(MachineTransfer::extractArchive(destination, folder / "out", {"disk.qcow2"}, {}, [] { return true; }),
                 dispatch::Cancelled);
}

// Archives made by hand, as a hostile or a foreign writer could make them.
class HostileArchiveTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;

    static std::string field(const std::string& key, char kind, const std::string& value) { return key + kind + value; }
    static std::string u16(size_t value) { return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)}; }
    static std::string entry(const std::string& fields, const std::string& data) {
        return "AA01" + u16(6 + fields.size()) + fields + data;
    }
    static std::string path(const std::string& name) { return field("PAT", 'P', u16(name.size()) + name); }

    fs::path archive(const std::string& plain, size_t cut = std::string::npos, const std::string& name = "hostile.briselvm") {
        std::string out;
        AppleArchive::CompressedWriter writer([&](std::string_view bytes) { out += bytes; });
        writer.write(plain);
        writer.finish();
        const fs::path file = folder / name;
        writeWhole(file, out.substr(0, cut));
        return file;
    }

    std::string unpack(const fs::path& file) {
        fs::remove_all(folder / "out");
        try {
            MachineTransfer::extractArchive(file, folder / "out", {"disk.qcow2", "config.json", "x"}, {}, {});
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(HostileArchiveTest, OnlyTopLevelRegularFilesOfAcceptedNamesAreWritten) {
    fs::create_directories(folder / "host");
    writeWhole(folder / "host" / "secret", "host file");
    const std::string plain =
        entry(field("TYP", '1', "D") + path(""), "") +                                           // a root folder entry
        entry(field("TYP", '1', "L") + path("disk.qcow2") + field("LNK", 'P', u16(0)), "") +      // a link named like the disk
        entry(AppleArchive::fileHeader("../x", 0644, 4).substr(6), "evil") +                      // a parent step
        entry(AppleArchive::fileHeader("Snapshots/x", 0644, 4).substr(6), "deep") +               // below a folder
        entry(field("TYP", '1', "F") + path("config.json") + field("UID", '2', u16(501)) + field("MOD", '2', u16(0644)) +
                  field("MTM", 'T', std::string(12, '\1')) + field("DAT", 'A', u16(2)) + field("XAT", 'A', u16(3)),
              "{}" "xyz");                                                                         // a Mac's extra fields
    EXPECT_EQ(unpack(archive(plain)), "");
    EXPECT_EQ(readWhole(folder / "out" / "config.json"), "{}");
    EXPECT_FALSE(fs::exists(folder / "out" / "disk.qcow2"));
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_FALSE(fs::exists(folder / "out" / "Snapshots"));

    // A second file of the same name never replaces the first.
    EXPECT_NE(unpack(archive(plain + entry(AppleArchive::fileHeader("config.json", 0644, 1).substr(6), "!"))), "");
}

TEST_F(HostileArchiveTest, DamagedArchivesAreRefused) {
    const std::string good = entry(AppleArchive::fileHeader("disk.qcow2", 0644, 3000).substr(6), testing::pattern(3000));
    const auto whole = archive(good, std::string::npos, "good.briselvm");
    const size_t size = fs::file_size(whole);
    EXPECT_EQ(unpack(archive(good, size - 10)).empty(), false) << "truncated";
    EXPECT_EQ(unpack(archive(good.substr(0, good.size() - 1))).empty(), false) << "an entry shorter than its size";
    EXPECT_EQ(unpack(archive(entry(field("TYP", '1', "F") + field("XYZ", 'q', ""), ""))).empty(), false) << "unknown kind";
    writeWhole(folder / "plain.briselvm", good);
    EXPECT_EQ(unpack(folder / "plain.briselvm"), "“plain.briselvm” isn't a VM compressed for transfer.");
    EXPECT_EQ(unpack(whole), "");
    EXPECT_TRUE(readWhole(folder / "out" / "disk.qcow2") == testing::pattern(3000));
}

}  // namespace
}  // namespace brisel
