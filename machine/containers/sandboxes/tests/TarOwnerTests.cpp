#include "machine/containers/sandboxes/TarOwner.h"

#include "foundation/AtomicFile.h"
#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;

std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

struct TarFixture : ::testing::Test {
    fs::path folder = fs::temp_directory_path() / ("brisel-tarowner-" + std::to_string(::getpid()));
    void SetUp() override {
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    // Writes an archive with Python's tarfile: `body` adds members to `out`.
    fs::path archive(const std::string& name, const std::string& format, const std::string& body) {
        fs::path path = folder / name;
        std::ofstream(folder / "make.py") << "import io, tarfile\n"
                                             "def add(out, name, data, **fields):\n"
                                             "    info = tarfile.TarInfo(name); info.size = len(data)\n"
                                             "    for key, value in fields.items(): setattr(info, key, value)\n"
                                             "    out.addfile(info, io.BytesIO(data))\n"
                                             "with tarfile.open('" + path.string() + "', 'w', format=tarfile." + format + ") as out:\n" + body;
        EXPECT_EQ(runCommand("/usr/bin/python3 " + (folder / "make.py").string()), "");
        return path;
    }
};

TEST(TarOwner, Numbers) {
    std::vector<uint8_t> header(512, 0);
    TarOwner::writeNumber(2097151, header, 108, 8);
    EXPECT_EQ(std::string(header.begin() + 108, header.begin() + 115), "7777777");
    EXPECT_EQ(header[115], 0);
    EXPECT_EQ(TarOwner::readNumber(header, 108, 8), 2097151);
    TarOwner::writeNumber(4000000, header, 108, 8);
    EXPECT_EQ(header[108] & 0x80, 0x80);
    EXPECT_EQ(TarOwner::readNumber(header, 108, 8), 4000000);
    const struct {
        std::string field;
        std::optional<int64_t> value;
    } cases[] = {{"  0017 \0\0\0", 15}, {"        ", 0}, {"0017x   ", std::nullopt}, {"8       ", std::nullopt},
                 {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), 0x3FFFFFFFFFFFFFFF},
                 {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff", 9), std::nullopt}};
    for (const auto& c : cases) {
        std::vector<uint8_t> field(c.field.begin(), c.field.end());
        EXPECT_EQ(TarOwner::readNumber(field, 0, field.size()), c.value);
    }
}

TEST(TarOwner, PaxRecords) {
    EXPECT_EQ(TarOwner::paxRecord("a", "b"), "6 a=b\n");
    EXPECT_EQ(TarOwner::paxRecord("ab", "cdef"), "11 ab=cdef\n");  // 9 + 1 digit would be 10: two digits
    std::string data = TarOwner::paxRecord("path", "x") + "5 ab\n" + "0 z=1\n";
    auto records = TarOwner::paxRecords(data);
    ASSERT_EQ(records.size(), 1u);  // "ab" has no "=", and a length of 0 stops the walk
    EXPECT_EQ(records[0], std::make_pair(std::string("path"), std::string("x")));
    EXPECT_TRUE(TarOwner::paxRecords("99 path=x\n").empty());
}

TEST_F(TarFixture, RewritesOwnersReadableByBothTars) {
    auto input = archive("in.tar", "PAX_FORMAT",
                         "    add(out, 'd/' + 'n' * 150, b'long name data', uid=7, gid=8, uname='someone', gname='group')\n"
                         "    add(out, 'big-uid', b'x' * 1000, uid=4000000, gid=4000000, uname='far', gname='away')\n");
    fs::path output = folder / "out.tar";
    TarOwner::rewrite(input, output, 4000000, 4000001);
    for (const std::string& tool : {"tar", "bsdtar"}) {
        SCOPED_TRACE(tool);
        std::string listing = runCommand(tool + " --numeric-owner -tvf " + output.string());
        // GNU tar shows "uid/gid", bsdtar the two in columns.
        EXPECT_NE(listing.find(tool == "tar" ? "4000000/4000001" : "4000000  4000001"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("someone"), std::string::npos) << listing;
        EXPECT_NE(listing.find(std::string(150, 'n')), std::string::npos) << listing;
        EXPECT_EQ(runCommand(tool + " -xOf " + output.string() + " big-uid"), std::string(1000, 'x'));
    }
    EXPECT_EQ(runCommand("tar -tvf " + output.string()).find("far"), std::string::npos);
}

TEST_F(TarFixture, GNULongNamesAndSolarisHeaders) {
    auto gnu = archive("gnu.tar", "GNU_FORMAT", "    add(out, 'l' * 200, b'data', uid=1, gid=2, uname='u', gname='g')\n");
    TarOwner::rewrite(gnu, folder / "gnu-out.tar", 1000, 1000);
    EXPECT_NE(runCommand("tar --numeric-owner -tvf " + (folder / "gnu-out.tar").string()).find("1000/1000"), std::string::npos);

    // A Solaris "X" header is a pax header by its older name: its owner records must go too.
    auto pax = archive("x.tar", "PAX_FORMAT", "    add(out, 'f', b'data', uid=4000000, gid=4000000, uname='who', gname='grp')\n");
    std::string bytes = readFileContents(pax);
    ASSERT_EQ(bytes[156], 'x');
    bytes[156] = 'X';
    std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 512);
    TarOwner::writeChecksum(header);
    std::copy(header.begin(), header.end(), bytes.begin());
    writeFileAtomically(folder / "solaris.tar", bytes);
    TarOwner::rewrite(folder / "solaris.tar", folder / "solaris-out.tar", 5, 6);
    std::string out = readFileContents(folder / "solaris-out.tar");
    EXPECT_EQ(out.find("uname="), std::string::npos);
    EXPECT_EQ(out.find("uid="), std::string::npos);
    std::string bsd = runCommand("bsdtar --numeric-owner -tvf " + (folder / "solaris-out.tar").string());
    EXPECT_EQ(bsd.find("4000000"), std::string::npos) << bsd;
    std::string gnuListing = runCommand("tar --numeric-owner -tvf " + (folder / "solaris-out.tar").string());
    EXPECT_NE(gnuListing.find("5/6"), std::string::npos) << gnuListing;
}

TEST_F(TarFixture, EdgesOfTheStream) {
    writeFileAtomically(folder / "empty", "");
    TarOwner::rewrite(folder / "empty", folder / "empty-out", 1, 1);
    EXPECT_EQ(fs::file_size(folder / "empty-out"), 0u);

    auto input = archive("t.tar", "USTAR_FORMAT", "    add(out, 'a', b'hello')\n");
    std::string bytes = readFileContents(input) + "trailing bytes after the end";
    writeFileAtomically(folder / "trail.tar", bytes);
    TarOwner::rewrite(folder / "trail.tar", folder / "trail-out.tar", 1, 1);
    std::string out = readFileContents(folder / "trail-out.tar");
    EXPECT_EQ(out.size(), bytes.size());
    EXPECT_TRUE(out.ends_with("trailing bytes after the end"));
    EXPECT_EQ(out.substr(512, 5), "hello");

    // A pax header that claims more than 1 MiB is refused before it is read.
    std::vector<uint8_t> header(512, 0);
    header[156] = 'x';
    TarOwner::writeNumber(int64_t(2) << 20, header, 124, 12);
    TarOwner::writeChecksum(header);
    writeFileAtomically(folder / "huge.tar", std::string(header.begin(), header.end()));
    EXPECT_THROW(TarOwner::rewrite(folder / "huge.tar", folder / "huge-out.tar", 1, 1), TarOwner::Failure);
    writeFileAtomically(folder / "garbage.tar", std::string(512, 'z'));
    EXPECT_THROW(TarOwner::rewrite(folder / "garbage.tar", folder / "garbage-out.tar", 1, 1), TarOwner::Failure);
    EXPECT_THROW(TarOwner::rewrite(folder / "missing.tar", folder / "x.tar", 1, 1), fs::filesystem_error);
}

TEST(FuzzInputs, Replay) {
    brisel::testing::replayFuzzInputs(BRISEL_CONTAINERS_SANDBOXES_FUZZ_INPUTS, {{"TarOwner", fuzzTarOwner}});
}

}  // namespace
}  // namespace brisel::containers
