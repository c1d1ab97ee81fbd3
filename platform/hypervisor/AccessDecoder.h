#pragma once
// Decodes an AArch64 load or store into what a data-abort exit must report: the access's shape
// (size, direction, registers, addressing) and the ISS of its syndrome. Instructions come from
// guest memory, so every word is acceptable input: anything that is not a load or store decodes
// to "not a memory access".
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace hypervisor {

struct MemoryAccess {
    bool load = false;
    uint32_t elementSize = 0;  // bytes per register transferred
    uint32_t totalSize = 0;    // bytes the instruction touches from its address
    uint32_t rt = 0;           // data register (first of a pair)
    uint32_t rn = 31;          // base register; 31 = SP
    bool pcRelative = false;   // literal load: address = PC + offset
    bool syndromeValid = false;  // ISV: single register, no write-back, not SIMD/FP
    bool signExtend = false;   // SSE
    bool sixtyFourBit = false;  // SF
    bool acquireRelease = false;
    bool atomic = false;       // reads and writes (atomic memory operations, compare-and-swap)
    // Address = base (+ offset unless postIndexed); register offsets are pre-shifted by the reader.
    int64_t offset = 0;
    bool postIndexed = false;
    int32_t offsetRegister = -1;  // register-offset forms
    uint32_t extend = 3;          // option field of register-offset forms (3 = LSL/UXTX)
    uint32_t shift = 0;           // amount the offset register is shifted left
};

// nullopt when word is not a load or store this layer knows (prefetches included).
std::optional<MemoryAccess> decodeMemoryAccess(uint32_t word);

// The data-abort ISS for an access by this instruction: ISV, SAS, SSE, SRT, SF, AR when the
// syndrome can describe it, WnR always, DFSC = faultStatus.
uint32_t dataAbortISS(const MemoryAccess& access, bool write, uint32_t faultStatus);

// The address the instruction accesses, given its registers (X0..X30; 31 is read as SP) and PC.
uint64_t effectiveAddress(const MemoryAccess& access, const std::function<uint64_t(uint32_t)>& reg, uint64_t pc);

// Whether the word ends a straight run of code (branches and exception-generating
// instructions): the instructions after it cannot share its translated block.
bool endsBlock(uint32_t word);

// Runs the decoder over arbitrary bytes (the fuzz target and its replay test).
void fuzzAccessDecoder(std::span<const uint8_t> input);

}  // namespace hypervisor
