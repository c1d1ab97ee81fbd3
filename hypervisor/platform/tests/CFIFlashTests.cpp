#include "hypervisor/platform/CFIFlash.h"

#include "hypervisor/device/EngineError.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace korvane;

namespace {
// A small bank keeps the tests quick; the block geometry is the same.
constexpr uint64_t bankSize = 0x100000;
}  // namespace

TEST(CFIFlash, NewFileIsErased) {
    testfiles::TemporaryFolder folder;
    auto path = (folder / "vars.fd").string();
    {
        CFIFlash flash(0x4000000, bankSize, path);
        EXPECT_EQ(flash.read(0, 8), ~uint64_t(0));
        EXPECT_EQ(flash.read(bankSize - 4, 4), 0xFFFFFFFFu);
        EXPECT_EQ(flash.read(bankSize - 2, 4), 0u);  // passes the end
    }
    EXPECT_EQ(std::filesystem::file_size(path), bankSize);
}

TEST(CFIFlash, ShortFileKeepsItsContentLongFileIsNotCut) {
    testfiles::TemporaryFolder folder;
    auto shortPath = folder / "short.fd";
    testfiles::writeFile(shortPath, {1, 2, 3});
    {
        CFIFlash flash(0x4000000, bankSize, shortPath.string());
        EXPECT_EQ(flash.read(0, 4), 0xFF030201u);
    }
    auto longPath = folder / "long.fd";
    testfiles::writeFile(longPath, std::vector<uint8_t>(bankSize + 100, 0x11));
    {
        CFIFlash flash(0x4000000, bankSize, longPath.string());
        EXPECT_EQ(flash.read(bankSize - 1, 1), 0x11u);
    }
    EXPECT_EQ(std::filesystem::file_size(longPath), bankSize + 100);
}

TEST(CFIFlash, OpenFailureNamesThePath) {
    try {
        CFIFlash flash(0x4000000, bankSize, "/nonexistent-folder/vars.fd");
        FAIL() << "opened a file in a missing folder";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::system);
        EXPECT_EQ(error.operation(), "open /nonexistent-folder/vars.fd");
        EXPECT_NE(std::string(error.what()).find("failed: No such file"), std::string::npos);
    }
}

TEST(CFIFlash, ProgramOnlyClearsBitsAndEraseFillsTheBlock) {
    testfiles::TemporaryFolder folder;
    CFIFlash flash(0x4000000, bankSize, (folder / "vars.fd").string());
    flash.write(0x10, 4, 0x40);
    flash.write(0x10, 1, 0x00);
    EXPECT_EQ(flash.read(0x10, 1), 0x80u);  // status until read-array
    flash.write(0x10, 1, 0xFF);
    EXPECT_EQ(flash.read(0x10, 1), 0x00u);
    flash.write(0x10, 4, 0x10);
    flash.write(0x10, 1, 0xFF);  // programming 0xFF over 0x00 leaves 0x00
    flash.write(0, 1, 0xFF);
    EXPECT_EQ(flash.read(0x10, 1), 0x00u);

    flash.write(0x3FFFF, 1, 0x40);
    flash.write(0x3FFFF, 1, 0x00);
    flash.write(0x40000, 1, 0x40);
    flash.write(0x40000, 1, 0x00);
    flash.write(0x7FFFF, 1, 0x40);
    flash.write(0x7FFFF, 1, 0x00);
    flash.write(0x41234, 1, 0x20);
    flash.write(0x41234, 1, 0xD0);
    flash.write(0, 1, 0xFF);
    EXPECT_EQ(flash.read(0x3FFFF, 1), 0x00u);  // the block before is untouched
    EXPECT_EQ(flash.read(0x40000, 1), 0xFFu);
    EXPECT_EQ(flash.read(0x7FFFF, 1), 0xFFu);

    flash.write(0, 1, 0x20);
    flash.write(0, 1, 0x00);  // not a confirm: nothing erased
    flash.write(0, 1, 0xFF);
    EXPECT_EQ(flash.read(0x10, 1), 0x00u);
    flash.write(bankSize - 2, 4, 0x40);
    flash.write(bankSize - 2, 4, 0);  // passes the end: ignored
    flash.write(0, 1, 0xFF);
    EXPECT_EQ(flash.read(bankSize - 2, 2), 0xFFFFu);
}

TEST(CFIFlash, BufferedProgram) {
    testfiles::TemporaryFolder folder;
    CFIFlash flash(0x4000000, bankSize, (folder / "vars.fd").string());
    flash.write(0x100, 4, 0xE8);
    flash.write(0x100, 4, 0x00030003);
    EXPECT_EQ(flash.mode().kind, CFIFlash::ModeKind::bufferData);
    EXPECT_EQ(flash.mode().remaining, 4);
    for (uint32_t i = 0; i < 4; ++i) flash.write(0x100 + 4 * i, 4, 0x11111111 * (i + 1));
    EXPECT_EQ(flash.mode().kind, CFIFlash::ModeKind::bufferConfirm);
    flash.write(0x100, 4, 0xD0);
    EXPECT_EQ(flash.read(0x100, 4), 0x00800080u);
    EXPECT_EQ(flash.read(0x100, 8), 0x0080008000800080ull);
    flash.write(0x100, 4, 0xFF);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(flash.read(0x100 + 4 * i, 4), 0x11111111u * (i + 1));
}

TEST(CFIFlash, QueryAndIdentify) {
    testfiles::TemporaryFolder folder;
    CFIFlash flash(0x4000000, bankSize, (folder / "vars.fd").string());
    flash.write(0, 4, 0x98);
    const struct { uint64_t offset; int width; uint64_t value; } queries[] = {
        {0x40, 4, 0x00510051}, {0x40, 2, 0x0051}, {0x40, 1, 0x51}, {0x40, 8, 0x0051005100510051},
        {0x44, 4, 0x00520052}, {0x48, 4, 0x00590059}, {0x9C, 4, 0x00190019}, {0xC0, 4, 0x00020002},
        {0xB4, 4, 0x007F007F}, {0x50, 4, 0}, {0x400, 4, 0},
    };
    for (const auto& q : queries) EXPECT_EQ(flash.read(q.offset, q.width), q.value) << std::hex << q.offset;
    flash.write(0, 4, 0x90);
    EXPECT_EQ(flash.read(0, 4), 0x00890089u);
    EXPECT_EQ(flash.read(4, 4), 0x00180018u);
    EXPECT_EQ(flash.read(4 + 256 * 4, 4), 0x00180018u);  // addresses wrap at 256
    EXPECT_EQ(flash.read(8, 4), 0u);
}

TEST(CFIFlash, ArrayModeNotifications) {
    testfiles::TemporaryFolder folder;
    CFIFlash flash(0x4000000, bankSize, (folder / "vars.fd").string());
    std::vector<bool> calls;
    flash.onArrayMode = [&](bool array) { calls.push_back(array); };
    flash.write(0, 1, 0xFF);  // already in array mode
    EXPECT_TRUE(calls.empty());
    flash.write(0, 1, 0x70);
    EXPECT_EQ(calls, std::vector<bool>{false});
    flash.write(0, 1, 0x90);  // status -> identify: neither end is array
    EXPECT_EQ(calls.size(), 1u);
    flash.write(0, 1, 0xFF);
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
    flash.write(0, 1, 0x40);
    EXPECT_TRUE(flash.saveState().empty());
    flash.restoreState({});
    EXPECT_EQ(calls, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(flash.mode().kind, CFIFlash::ModeKind::array);
}

TEST(CFIFlash, VariablesSurviveARestart) {
    testfiles::TemporaryFolder folder;
    auto path = (folder / "vars.fd").string();
    {
        CFIFlash flash(0x4000000, bankSize, path);
        for (uint64_t i = 0; i < 8; ++i) {
            flash.write(0x80000 + i, 1, 0x40);
            flash.write(0x80000 + i, 1, uint8_t('A' + i));
        }
    }
    CFIFlash again(0x4000000, bankSize, path);
    EXPECT_EQ(again.read(0x80000, 8), 0x4847464544434241ull);
    auto bytes = testfiles::readFile(path);
    EXPECT_EQ(bytes[0x80000], 'A');
}
