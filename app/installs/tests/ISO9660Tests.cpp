#include "app/installs/ISO9660.h"

#include "app/installs/ReleaseText.h"
#include "app/installs/tests/ISOFixtures.h"
#include "shared/model/DecodingError.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using testing::ISOFixture;
using testing::makeISO;
using testing::shellOutput;

const std::string bigText = testing::pattern(3u << 20, 7);

ISOFixture linuxTree(const std::string& options) {
    return ISOFixture{{{".disk/info", "Ubuntu 24.04.1 LTS \"Noble Numbat\" - Release arm64 (20240827)"},
                       {"boot/grub/grub.cfg", "menuentry 'Try' { linux /casper/vmlinuz quiet }\n"},
                       {"efi/boot/bootaa64.efi", std::string(5000, 'E')},
                       {"casper/big.txt", bigText},
                       {"casper/empty", ""},
                       {"a/b/c/d/deep.txt", "deep"}},
                      "Ubuntu 24.04.1 LTS arm64",
                      options};
}

TEST(ISO9660, LookupsWorkWithAndWithoutExtensions) {
    testing::TemporaryFolder folder;
    for (const std::string options : {"-R -J", "-R", "-J", "", "-iso-level 3"}) {
        SCOPED_TRACE("options: " + options);
        auto image = makeISO(folder, "image.iso", linuxTree(options));
        for (const std::string path : {"boot/grub/grub.cfg", "/BOOT/GRUB/GRUB.CFG", "//boot//grub/grub.cfg/"})
            EXPECT_EQ(ISO9660::text(path, image), "menuentry 'Try' { linux /casper/vmlinuz quiet }\n") << path;
        EXPECT_EQ(ISO9660::text("a/b/c/d/deep.txt", image), "deep");
        EXPECT_EQ(ISO9660::text("casper/empty", image), "");
        auto loader = ISO9660::find("EFI/BOOT/BOOTAA64.EFI", image);
        ASSERT_TRUE(loader);
        EXPECT_EQ(loader->size, 5000);
        EXPECT_FALSE(ISO9660::find("casper/missing", image));
        EXPECT_FALSE(ISO9660::find("boot/grub/grub.cfg/inside", image));
        EXPECT_TRUE(ISO9660::find("", image));
    }
}

TEST(ISO9660, ExtractedBytesAreEqualWithRockRidge) {
    testing::TemporaryFolder folder;
    auto image = makeISO(folder, "image.iso", linuxTree("-R -J"));
    auto extracted = folder / "out";
    shellOutput("xorriso -osirrox on -indev '" + image.string() + "' -extract / '" + extracted.string() + "' 2>/dev/null");
    for (const std::string path : {".disk/info", "boot/grub/grub.cfg", "a/b/c/d/deep.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ISO9660::text(path, image), testing::readWhole(extracted / path));
    }
    // A long file is cut at 1 MiB, possibly inside a character.
    auto big = ISO9660::text("casper/big.txt", image);
    ASSERT_TRUE(testing::readWhole(extracted / "casper/big.txt") == bigText);
    EXPECT_TRUE(big == decodeUTF8(std::string_view(bigText).substr(0, ISO9660::textReadLimit)));
    auto location = ISO9660::find("casper/big.txt", image);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->size, static_cast<int64_t>(bigText.size()));
    EXPECT_EQ(location->offset % ISO9660::blockSize, 0u);
    // The data at the location is the file.
    std::string raw = testing::readWhole(image).substr(location->offset, 4096);
    EXPECT_TRUE(raw == bigText.substr(0, 4096));
}

TEST(ISO9660, VolumeIdentifierAsIsoinfoShowsIt) {
    testing::TemporaryFolder folder;
    for (const std::string volume : {"Ubuntu 24.04 LTS arm64", "OMARCHY_4_5", "X"}) {
        SCOPED_TRACE(volume);
        ISOFixture fixture = linuxTree("-R");
        fixture.volume = volume;
        auto image = makeISO(folder, "v.iso", fixture);
        std::string info = shellOutput("isoinfo -d -i '" + image.string() + "'");
        auto at = info.find("Volume id: ");
        ASSERT_NE(at, std::string::npos);
        std::string shown = info.substr(at + 11, info.find('\n', at) - at - 11);
        EXPECT_EQ(ISO9660::volumeIdentifier(image), shown);
        EXPECT_EQ(ISO9660::volumeIdentifier(image), volume);
    }
}

TEST(ISO9660, TruncatedOrForeignFilesAreNoImages) {
    testing::TemporaryFolder folder;
    auto image = makeISO(folder, "image.iso", linuxTree("-R"));
    const std::string bytes = testing::readWhole(image);
    const struct {
        const char* name;
        std::string contents;
    } cases[] = {
        {"empty", ""},
        {"cut inside the descriptor", bytes.substr(0, 32768 + 2047)},
        {"no CD001", bytes.substr(0, 32769) + "CD002" + bytes.substr(32774)},
        {"zeros", std::string(65536, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = folder / "bad.iso";
        testing::writeWhole(file, c.contents);
        EXPECT_FALSE(ISO9660::find("boot/grub/grub.cfg", file));
        EXPECT_FALSE(ISO9660::text(".disk/info", file));
        try {
            ISO9660::volumeIdentifier(file);
            ADD_FAILURE() << "no error";
        } catch (const BriselError& error) {
            EXPECT_STREQ(error.what(), "Brisel can't go on: the install disk isn't an ISO image.");
        }
    }
    EXPECT_THROW(ISO9660::find("x", folder / "missing.iso"), std::system_error);
    // An image cut after its directories still answers lookups; reading past the end gives less.
    auto cut = folder / "cut.iso";
    auto location = ISO9660::find("casper/big.txt", image);
    ASSERT_TRUE(location);
    testing::writeWhole(cut, bytes.substr(0, location->offset + 100));
    auto text = ISO9660::text("casper/big.txt", cut);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, decodeUTF8(std::string_view(bigText).substr(0, 100)));
}

// A directory record with the given identifier and System Use entries.
std::string record(std::string identifier, uint32_t extent, uint32_t size, const std::string& systemUse = {},
                   int length = -1) {
    std::string r(33, '\0');
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(2, extent);
    put(10, size);
    r[32] = static_cast<char>(identifier.size());
    r += identifier;
    if (identifier.size() % 2 == 0) r += '\0';
    r += systemUse;
    r[0] = static_cast<char>(length >= 0 ? length : static_cast<int>(r.size()));
    return r;
}

std::string nm(const std::string& name) {
    std::string entry = "NM";
    entry += static_cast<char>(5 + name.size());
    entry += '\1';
    entry += '\0';
    return entry + name;
}

TEST(ISO9660, DirectoryRecordsAreReadDefensively) {
    using Names = std::vector<std::string>;
    auto names = [](std::string_view data) {
        Names out;
        for (const auto& r : ISO9660::parseRecords(data)) out.push_back(r.name);
        return out;
    };
    std::string block = record(std::string(1, '\0'), 20, 2048) + record(std::string(1, '\1'), 20, 2048) +
                        record("GRUB.CFG;1", 30, 100, nm("grub.cfg")) + record("TWO;1", 31, 5, nm("first-") + nm("second"));
    std::string padded = block + std::string(2048 - block.size(), '\0') + record("NEXT.TXT;1", 40, 1);
    const struct {
        const char* name;
        std::string data;
        Names expected;
    } cases[] = {
        {"dot entries left out, Rock Ridge names, two NM entries joined", block, {"grub.cfg", "first-second"}},
        {"a zero length byte moves to the next block", padded, {"grub.cfg", "first-second", "NEXT.TXT"}},
        {"a record of length 33 ends the directory", record("A;1", 1, 1) + std::string(1, '\x21') + std::string(40, 'x') +
                                                         record("B;1", 1, 1),
         {"A"}},
        {"a record past the data ends it", record("A;1", 1, 1) + record("B;1", 1, 1).substr(0, 20), {"A"}},
        {"an identifier longer than its record ends it", record("ABCDEFGH;1", 1, 1, {}, 36), {}},
        {"a System Use entry running past the record is ignored", record("C;1", 1, 1, std::string("NM\x40\x01\x00zz", 7)), {"C"}},
        {"a name that starts with the version separator", record(";1", 1, 1), {"1"}},
        {"only separators", record(";;", 1, 1), {""}},
        {"a trailing dot stays", record("README.;1", 1, 1), {"README."}},
        {"invalid UTF-8 is replaced", record("\xFF;1", 1, 1), {"\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(c.data), c.expected);
    }
    auto parsed = ISO9660::parseRecords(block);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0], (ISO9660::Record{"grub.cfg", 30, 100}));
}

}  // namespace
}  // namespace brisel
