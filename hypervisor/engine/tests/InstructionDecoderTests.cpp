#include "hypervisor/engine/InstructionDecoder.h"

#include "DecoderCases.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace korvane;
using Outcome = DecodedAccess::Outcome;


TEST(InstructionDecoder, ClassifiesAssembledInstructions) {
    const struct {
        const char* text;
        Outcome outcome;
        bool simd = false;
        unsigned count = 0, rt0 = 0, rt1 = 0, size = 0;
        bool load = false, signExtend = false, destination32 = false, writeBack = false;
        unsigned rn = 0;
        int64_t immediate = 0;
    } cases[] = {
        {"ldp x1, x2, [x3]", Outcome::access, false, 2, 1, 2, 8, true, false, false, false, 0, 0},
        {"ldp x1, x2, [x3, #16]!", Outcome::access, false, 2, 1, 2, 8, true, false, false, true, 3, 16},
        {"stp w4, w5, [sp], #-8", Outcome::access, false, 2, 4, 5, 4, false, false, false, true, 31, -8},
        {"ldpsw x6, x7, [x8]", Outcome::access, false, 2, 6, 7, 4, true, true, false, false, 0, 0},
        {"ldp q0, q1, [x9]", Outcome::access, true, 2, 0, 1, 16, true, false, false, false, 0, 0},
        {"str w1, [x2, #4]!", Outcome::access, false, 1, 1, 0, 4, false, false, false, true, 2, 4},
        {"ldr x3, [x4], #-16", Outcome::access, false, 1, 3, 0, 8, true, false, false, true, 4, -16},
        {"ldrsh w5, [x6, #2]", Outcome::access, false, 1, 5, 0, 2, true, true, true, false, 0, 0},
        {"ldrsb x7, [x8, x9]", Outcome::access, false, 1, 7, 0, 1, true, true, false, false, 0, 0},
        {"ldur w10, [x11, #-3]", Outcome::access, false, 1, 10, 0, 4, true, false, false, false, 0, 0},
        {"str q2, [x12]", Outcome::access, true, 1, 2, 0, 16, false, false, false, false, 0, 0},
        {"ldr s3, [x13]", Outcome::access, true, 1, 3, 0, 4, true, false, false, false, 0, 0},
        {"strb wzr, [x14]", Outcome::access, false, 1, 31, 0, 1, false, false, false, false, 0, 0},
        {"dc cvac, x1", Outcome::ignore},
        {"dc zva, x1", Outcome::unknown},
        {"ldxr x1, [x2]", Outcome::unknown},
        {"ldar w1, [x2]", Outcome::unknown},
        {"ld1 {v0.16b}, [x1]", Outcome::unknown},
        {"ldadd w1, w2, [x3]", Outcome::unknown},
    };
    auto words = assembledCases();
    ASSERT_EQ(words.size(), std::size(cases));
    for (size_t i = 0; i < words.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text);
        DecodedAccess access = decodeDeviceInstruction(words[i]);
        ASSERT_EQ(access.outcome, c.outcome);
        if (c.outcome != Outcome::access) continue;
        EXPECT_EQ(access.simd, c.simd);
        EXPECT_EQ(access.count, c.count);
        EXPECT_EQ(access.rt[0], c.rt0);
        if (c.count == 2) {
            EXPECT_EQ(access.rt[1], c.rt1);
        }
        EXPECT_EQ(access.elementSize, c.size);
        EXPECT_EQ(access.load, c.load);
        EXPECT_EQ(access.signExtend, c.signExtend);
        EXPECT_EQ(access.destination32, c.destination32);
        EXPECT_EQ(access.writeBack, c.writeBack);
        if (c.writeBack) {
            EXPECT_EQ(access.rn, c.rn);
            EXPECT_EQ(access.immediate, c.immediate);
        }
    }
}

TEST(InstructionDecoder, SyndromeFields) {
    // LDRSH x5 (SAS 1, SSE, SRT 5, SF) and a STR of XZR (SAS 3, SRT 31, WnR).
    SyndromeAccess load = SyndromeAccess::decode(1u << 24 | 1u << 22 | 1u << 21 | 5u << 16 | 1u << 15);
    EXPECT_TRUE(load.valid);
    EXPECT_EQ(load.sizeLog2, 1u);
    EXPECT_TRUE(load.signExtend);
    EXPECT_EQ(load.reg, 5u);
    EXPECT_TRUE(load.sixtyFourBit);
    EXPECT_FALSE(load.write);
    SyndromeAccess store = SyndromeAccess::decode(1u << 24 | 3u << 22 | 31u << 16 | 1u << 6);
    EXPECT_EQ(store.reg, 31u);
    EXPECT_TRUE(store.write);
    EXPECT_FALSE(SyndromeAccess::decode(0x92000046).valid);
}
