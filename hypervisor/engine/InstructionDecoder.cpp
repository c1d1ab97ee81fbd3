#include "hypervisor/engine/InstructionDecoder.h"

namespace korvane {

SyndromeAccess SyndromeAccess::decode(uint64_t syndrome) {
    SyndromeAccess access;
    access.valid = syndrome >> 24 & 1;
    access.sizeLog2 = unsigned(syndrome >> 22 & 3);
    access.signExtend = syndrome >> 21 & 1;
    access.reg = unsigned(syndrome >> 16 & 0x1F);
    access.sixtyFourBit = syndrome >> 15 & 1;
    access.write = syndrome >> 6 & 1;
    return access;
}

namespace {

int64_t signExtend(uint64_t value, unsigned bits) {
    uint64_t sign = uint64_t(1) << (bits - 1);
    value &= (sign << 1) - 1;
    return int64_t((value ^ sign) - sign);
}

// The four single-register classes share their size and direction rules.
void singleRegister(uint32_t i, DecodedAccess& access) {
    unsigned size = i >> 30 & 3, opc = i >> 22 & 3;
    access.simd = i >> 26 & 1;
    access.rt[0] = i & 0x1F;
    if (access.simd) {
        access.elementSize = opc >= 2 ? 16 : 1u << size;
        access.load = i >> 22 & 1;
    } else {
        access.elementSize = 1u << size;
        access.load = opc != 0;
        access.signExtend = opc >= 2;
        access.destination32 = opc == 3;
    }
    access.outcome = DecodedAccess::Outcome::access;
}

}  // namespace

DecodedAccess decodeDeviceInstruction(uint32_t i) {
    DecodedAccess access;
    if ((i & 0x3A000000) == 0x28000000) {
        unsigned opc = i >> 30;
        access.simd = i >> 26 & 1;
        access.count = 2;
        access.rt[0] = i & 0x1F;
        access.rt[1] = i >> 10 & 0x1F;
        if (access.simd)
            access.elementSize = 4u << opc;  // opc 3 is unallocated; it stays bounded at 32
        else
            access.elementSize = (i >> 31 & 1) ? 8 : 4;
        access.load = i >> 22 & 1;
        access.signExtend = !access.simd && opc == 1;
        if (i >> 23 & 1) {
            unsigned shift = access.simd ? opc + 2 : ((i >> 31 & 1) ? 3 : 2);
            access.writeBack = true;
            access.rn = i >> 5 & 0x1F;
            access.immediate = int64_t(uint64_t(signExtend(i >> 15 & 0x7F, 7)) << shift);
        }
        access.outcome = DecodedAccess::Outcome::access;
        if (access.elementSize > 16) access.outcome = DecodedAccess::Outcome::unknown;
        return access;
    }
    if ((i & 0x3B200400) == 0x38000400) {
        singleRegister(i, access);
        access.writeBack = true;
        access.rn = i >> 5 & 0x1F;
        access.immediate = signExtend(i >> 12 & 0x1FF, 9);
        return access;
    }
    if ((i & 0x3B000000) == 0x39000000 || (i & 0x3B200C00) == 0x38200800 || (i & 0x3B200C00) == 0x38000000) {
        singleRegister(i, access);
        return access;
    }
    if ((i & 0xFFF8F000) == 0xD5087000 && (i >> 8 & 0xF) != 4) access.outcome = DecodedAccess::Outcome::ignore;
    return access;
}

}  // namespace korvane
