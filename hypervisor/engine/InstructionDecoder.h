#pragma once
// Decoding of guest device accesses: the data-abort syndrome's access fields, and, when the
// syndrome carries none, the faulting load/store instruction itself.
#include <cstdint>

namespace korvane {

// The access fields of a data abort's ISS (exception class 0x24).
struct SyndromeAccess {
    bool valid = false;     // ISV
    unsigned sizeLog2 = 0;  // SAS: the access is 1 << SAS bytes
    bool signExtend = false;
    unsigned reg = 0;  // SRT; 31 is the zero register
    bool sixtyFourBit = false;
    bool write = false;

    static SyndromeAccess decode(uint64_t syndrome);
};

// A load or store that a syndrome-less device access was made by.
struct DecodedAccess {
    enum class Outcome { access, ignore, unknown };
    Outcome outcome = Outcome::unknown;
    bool simd = false;
    unsigned count = 1;  // registers: 2 for pairs
    unsigned rt[2] = {0, 0};
    unsigned elementSize = 0;  // bytes
    bool load = false;
    bool signExtend = false;
    bool destination32 = false;
    bool writeBack = false;
    unsigned rn = 0;        // the base register of a write-back; 31 is the stack pointer
    int64_t immediate = 0;  // what a write-back adds to the base
};

// Classifies an instruction word; data-cache and address-translation maintenance (other than
// data-cache zero) is Outcome::ignore, everything else the table does not know is unknown.
DecodedAccess decodeDeviceInstruction(uint32_t instruction);

}  // namespace korvane
