#include "platform/hypervisor/AccessDecoder.h"

#include <cstring>

namespace hypervisor {

namespace {

int64_t signExtend(uint64_t value, unsigned bits) {
    uint64_t sign = uint64_t(1) << (bits - 1);
    value &= (sign << 1) - 1;
    return int64_t((value ^ sign) - sign);
}

uint32_t bits(uint32_t word, unsigned high, unsigned low) { return (word >> low) & ((1u << (high - low + 1)) - 1); }

// Single general-purpose register: size and opc give width, direction and extension.
bool integerShape(MemoryAccess& access, uint32_t size, uint32_t opc) {
    access.elementSize = 1u << size;
    switch (opc) {
    case 0: access.load = false; access.sixtyFourBit = size == 3; break;
    case 1: access.load = true; access.sixtyFourBit = size == 3; break;
    case 2:
        if (size == 3) return false;  // PRFM: no access
        access.load = true; access.signExtend = true; access.sixtyFourBit = true;
        break;
    case 3:
        if (size >= 2) return false;  // unallocated (or prefetch forms)
        access.load = true; access.signExtend = true; access.sixtyFourBit = false;
        break;
    }
    access.totalSize = access.elementSize;
    return true;
}

// SIMD/FP single register: opc bit 1 with size 0 is the 128-bit form.
bool vectorShape(MemoryAccess& access, uint32_t size, uint32_t opc) {
    if (opc & 2) {
        if (size != 0) return false;
        access.elementSize = 16;
    } else {
        access.elementSize = 1u << size;
    }
    access.load = opc & 1;
    access.totalSize = access.elementSize;
    return true;
}

}  // namespace

std::optional<MemoryAccess> decodeMemoryAccess(uint32_t word) {
    MemoryAccess access;
    access.rt = bits(word, 4, 0);
    access.rn = bits(word, 9, 5);
    const bool vector = bits(word, 26, 26);

    // Load/store exclusive and acquire/release (incl. compare-and-swap): base register only.
    if ((word & 0x3F000000) == 0x08000000) {
        const uint32_t size = bits(word, 31, 30);
        const bool o2 = bits(word, 23, 23), l = bits(word, 22, 22), o1 = bits(word, 21, 21), o0 = bits(word, 15, 15);
        if (vector) return std::nullopt;
        access.load = l;
        access.elementSize = 1u << size;
        access.totalSize = access.elementSize;
        access.sixtyFourBit = size == 3;
        if (o2 && !o1) {
            // LDAR/STLR (and the LORegion forms): a plain single access with acquire/release.
            access.acquireRelease = true;
            access.syndromeValid = true;
        } else if (o2 && o1) {
            access.atomic = true;  // CAS family
        } else if (!o2 && o1) {
            // Exclusive pair (LDXP/STXP) or CASP.
            if (size < 2) {
                access.totalSize = 2u << size;  // CASP of bytes is unallocated; harmless
            } else {
                access.totalSize = 2 * access.elementSize;
            }
            (void)o0;
        }
        return access;
    }

    // Load register (literal).
    if ((word & 0x3B000000) == 0x18000000) {
        const uint32_t opc = bits(word, 31, 30);
        access.pcRelative = true;
        access.offset = signExtend(bits(word, 23, 5), 19) * 4;
        access.load = true;
        if (vector) {
            if (opc == 3) return std::nullopt;
            access.elementSize = 4u << opc;
        } else {
            if (opc == 3) return std::nullopt;  // PRFM literal
            access.elementSize = opc == 0 ? 4 : 8;
            access.sixtyFourBit = opc != 0;
            access.signExtend = opc == 2;
            access.syndromeValid = true;
        }
        access.totalSize = access.elementSize;
        return access;
    }

    // Load/store pair (all indexing forms, non-temporal included).
    if ((word & 0x3A000000) == 0x28000000) {
        const uint32_t opc = bits(word, 31, 30);
        const uint32_t mode = bits(word, 24, 23);  // 0 no-allocate, 1 post, 2 offset, 3 pre
        unsigned scale;
        if (vector) {
            if (opc == 3) return std::nullopt;
            access.elementSize = 4u << opc;
            scale = opc + 2;
        } else {
            if (opc == 3) return std::nullopt;
            if (opc == 1 && !bits(word, 22, 22)) return std::nullopt;  // STGP: tags, not data
            access.elementSize = (opc & 2) ? 8 : 4;
            scale = (opc & 2) ? 3 : 2;
            access.signExtend = opc == 1;
        }
        access.load = bits(word, 22, 22);
        access.totalSize = 2 * access.elementSize;
        access.offset = signExtend(bits(word, 21, 15), 7) * (int64_t(1) << scale);
        access.postIndexed = mode == 1;
        return access;
    }

    // Load/store register: every form has bits 29:27 = 111.
    if ((word & 0x38000000) == 0x38000000) {
        const uint32_t size = bits(word, 31, 30);
        const uint32_t opc = bits(word, 23, 22);
        const bool unsignedOffset = bits(word, 24, 24);
        if (unsignedOffset) {
            if (!(vector ? vectorShape(access, size, opc) : integerShape(access, size, opc))) return std::nullopt;
            unsigned scale = vector && access.elementSize == 16 ? 4 : size;
            access.offset = int64_t(bits(word, 21, 10)) << scale;
            access.syndromeValid = !vector;
            return access;
        }
        if (bits(word, 25, 25)) return std::nullopt;  // not a load/store register class
        const bool bit21 = bits(word, 21, 21);
        const uint32_t form = bits(word, 11, 10);
        if (!bit21) {
            if (!(vector ? vectorShape(access, size, opc) : integerShape(access, size, opc))) return std::nullopt;
            access.offset = signExtend(bits(word, 20, 12), 9);
            switch (form) {
            case 0:  // unscaled
            case 2:  // unprivileged
                access.syndromeValid = !vector;
                break;
            case 1:  // post-index
                access.postIndexed = true;
                break;
            case 3:  // pre-index
                break;
            }
            return access;
        }
        if (form == 2) {  // register offset
            if (!(vector ? vectorShape(access, size, opc) : integerShape(access, size, opc))) return std::nullopt;
            access.offsetRegister = int32_t(bits(word, 20, 16));
            access.extend = bits(word, 15, 13);
            unsigned scale = vector && access.elementSize == 16 ? 4 : size;
            access.shift = bits(word, 12, 12) ? scale : 0;
            access.syndromeValid = !vector;
            return access;
        }
        if (form == 0 && !vector) {  // atomic memory operations (LDADD, SWP, LDAPR, ...)
            access.atomic = true;
            access.elementSize = 1u << size;
            access.totalSize = access.elementSize;
            access.load = true;
            access.sixtyFourBit = size == 3;
            return access;
        }
        if ((form & 1) && !vector && size == 3) {  // LDRAA/LDRAB: pointer-authenticated loads
            access.elementSize = 8;
            access.totalSize = 8;
            access.load = true;
            access.sixtyFourBit = true;
            int64_t imm = signExtend((bits(word, 22, 22) << 9) | bits(word, 20, 12), 10) * 8;
            access.offset = imm;
            return access;
        }
        return std::nullopt;
    }

    // SIMD structure loads and stores (LD1..LD4, ST1..ST4, single and multiple structures).
    if ((word & 0xBF000000) == 0x0C000000 || (word & 0xBF000000) == 0x0D000000) {
        access.load = bits(word, 22, 22);
        access.elementSize = 16;
        access.totalSize = 64;  // at most four 16-byte registers
        access.postIndexed = bits(word, 23, 23);
        return access;
    }
    return std::nullopt;
}

uint32_t dataAbortISS(const MemoryAccess& access, bool write, uint32_t faultStatus) {
    uint32_t iss = (faultStatus & 0x3F) | (write ? 1u << 6 : 0);
    if (!access.syndromeValid) return iss;
    uint32_t sas = 0;
    while ((1u << sas) < access.elementSize && sas < 3) ++sas;
    iss |= 1u << 24;
    iss |= sas << 22;
    if (access.signExtend) iss |= 1u << 21;
    iss |= (access.rt & 0x1F) << 16;
    if (access.sixtyFourBit) iss |= 1u << 15;
    if (access.acquireRelease) iss |= 1u << 14;
    return iss;
}

uint64_t effectiveAddress(const MemoryAccess& access, const std::function<uint64_t(uint32_t)>& reg, uint64_t pc) {
    if (access.pcRelative) return pc + uint64_t(access.offset);
    uint64_t base = reg(access.rn);
    if (access.offsetRegister >= 0) {
        uint64_t index = access.offsetRegister == 31 ? 0 : reg(uint32_t(access.offsetRegister));
        switch (access.extend) {
        case 2: index = uint32_t(index); break;                    // UXTW
        case 6: index = uint64_t(int64_t(int32_t(index))); break;  // SXTW
        default: break;                                            // LSL / SXTX
        }
        return base + (index << access.shift);
    }
    return access.postIndexed ? base : base + uint64_t(access.offset);
}

bool endsBlock(uint32_t word) {
    if ((word & 0x7C000000) == 0x14000000) return true;  // B, BL
    if ((word & 0xFF000010) == 0x54000000) return true;  // B.cond
    if ((word & 0x7E000000) == 0x34000000) return true;  // CBZ, CBNZ
    if ((word & 0x7E000000) == 0x36000000) return true;  // TBZ, TBNZ
    if ((word & 0xFE000000) == 0xD6000000) return true;  // BR, BLR, RET, ERET
    if ((word & 0xFF000000) == 0xD4000000) return true;  // SVC, HVC, SMC, BRK
    return false;  // barriers and system-register accesses stay inside a block
}

void fuzzAccessDecoder(std::span<const uint8_t> input) {
    uint64_t registers[32];
    for (unsigned i = 0; i < 32; ++i) registers[i] = 0x1000 * i;
    auto reg = [&](uint32_t n) { return registers[n & 31]; };
    for (size_t at = 0; at + 4 <= input.size(); at += 4) {
        uint32_t word;
        std::memcpy(&word, input.data() + at, 4);
        auto access = decodeMemoryAccess(word);
        (void)endsBlock(word);
        if (!access) continue;
        (void)dataAbortISS(*access, !access->load, 7);
        (void)effectiveAddress(*access, reg, 0x1000);
    }
}

}  // namespace hypervisor
