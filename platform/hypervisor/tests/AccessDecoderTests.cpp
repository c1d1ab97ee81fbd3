// The decoder that turns a faulting load or store into a data-abort syndrome.
#include "platform/hypervisor/AccessDecoder.h"

#include "GuestMachine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace hypervisor::test {
namespace {

TEST(AccessDecoder, ShapesOfLoadsAndStores) {
    const struct {
        const char* name;
        uint32_t word;
        bool load;
        uint32_t elementSize, totalSize;
        bool syndromeValid, signExtend, sixtyFourBit;
        uint32_t rt, rn;
    } cases[] = {
        {"ldr x0, [x1, #8]", 0xF9400420, true, 8, 8, true, false, true, 0, 1},
        {"ldrsw x2, [x3, x4, lsl #2]", 0xB8A47862, true, 4, 4, true, true, true, 2, 3},
        {"ldursb w5, [x6, #-1]", 0x38DFF0C5, true, 1, 1, true, true, false, 5, 6},
        {"ldp w7, w8, [sp, #-16]!", 0x29FE23E7, true, 4, 8, false, false, false, 7, 31},
        {"ldr q9, [x10], #16", 0x3CC10549, true, 16, 16, false, false, false, 9, 10},
        {"ldadd w13, w14, [x15]", 0xB82D01EE, true, 4, 4, false, false, false, 14, 15},
        {"ldxr x16, [x17]", 0xC85F7E30, true, 8, 8, false, false, true, 16, 17},
        {"ld1 {v0.16b, v1.16b}, [x18]", 0x4C40A240, true, 16, 64, false, false, false, 0, 18},
        {"stur h19, [x20, #3]", 0x7C003293, false, 2, 2, false, false, false, 19, 20},
        {"ldr w21, [x22, w23, sxtw #2]", 0xB877DAD5, true, 4, 4, true, false, false, 21, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto access = decodeMemoryAccess(c.word);
        ASSERT_TRUE(access);
        EXPECT_EQ(access->load, c.load);
        EXPECT_EQ(access->elementSize, c.elementSize);
        EXPECT_EQ(access->totalSize, c.totalSize);
        EXPECT_EQ(access->syndromeValid, c.syndromeValid);
        EXPECT_EQ(access->signExtend, c.signExtend);
        EXPECT_EQ(access->sixtyFourBit, c.sixtyFourBit);
        EXPECT_EQ(access->rt, c.rt);
        if (!access->pcRelative) {
            EXPECT_EQ(access->rn, c.rn);
        }
    }
}

TEST(AccessDecoder, NotMemoryAccesses) {
    for (uint32_t word : {0xF9800180u /* prfm */, 0x91000400u /* add */, 0x14000000u /* b */, 0xD503207Fu /* wfi */}) {
        SCOPED_TRACE(word);
        EXPECT_FALSE(decodeMemoryAccess(word));
    }
}

TEST(AccessDecoder, OnlyBranchesAndExceptionsEndABlock) {
    const struct { const char* name; uint32_t word; bool ends; } cases[] = {
        {"b", 0x14000000, true},
        {"b.ne", 0x54FFFFA1, true},
        {"cbnz w4", 0x35FFFF84, true},
        {"tbz", 0x36000040, true},
        {"ret", 0xD65F03C0, true},
        {"eret", 0xD69F03E0, true},
        {"hvc #0", 0xD4000002, true},
        {"dmb st (firmware MMIO helpers put it before the store)", 0xD5033EBF, false},
        {"mrs x0, cntvct_el0", 0xD53BE040, false},
        {"str w1, [x0]", 0xB9000001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(endsBlock(c.word), c.ends);
    }
}

TEST(AccessDecoder, EffectiveAddresses) {
    uint64_t regs[32];
    for (unsigned i = 0; i < 32; ++i) regs[i] = 0x10000 * (i + 1);
    regs[23] = uint64_t(-2);  // a negative W register for SXTW
    auto reg = [&](uint32_t n) { return regs[n]; };
    const struct { const char* name; uint32_t word; uint64_t address; } cases[] = {
        {"unsigned offset", 0xF9400420, regs[1] + 8},
        {"register offset, shifted", 0xB8A47862, regs[3] + (regs[4] << 2)},
        {"unscaled negative", 0x38DFF0C5, regs[6] - 1},
        {"pre-indexed pair on SP", 0x29FE23E7, regs[31] - 16},
        {"post-indexed: the base itself", 0x3CC10549, regs[10]},
        {"literal", 0x5800002B, 0x1000 + 4},
        {"sign-extended W index", 0xB877DAD5, regs[22] - 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto access = decodeMemoryAccess(c.word);
        ASSERT_TRUE(access);
        EXPECT_EQ(effectiveAddress(*access, reg, 0x1000), c.address);
    }
}

TEST(AccessDecoder, ReplaysFuzzInputs) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(HV_FUZZ_INPUTS) + "/decoder")) {
        SCOPED_TRACE(entry.path().string());
        std::string bytes = readFile(entry.path().string());
        fuzzAccessDecoder({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }
}

}  // namespace
}  // namespace hypervisor::test
