#pragma once
// Recognising a running Windows kernel, and the spin-count globals of its ntdll, by the shape of
// the code that uses them. Pure functions over guest bytes, so that they run the same on a vCPU
// thread and on synthetic memory images.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

struct IcacheSweep {
    uint64_t enlightenments = 0;  // guest virtual address of the kernel's 32-bit enlightenment word
    uint64_t processorSet = 0;    // offset from the KPCR of the sweep's processor set
    bool operator==(const IcacheSweep&) const = default;
};

struct WindowsKernel {
    struct Recorder {
        uint64_t address = 0;  // the exception-history recorder's first instruction
        uint64_t field = 0;    // offset from the KPCR of the per-processor history pointer
        bool operator==(const Recorder&) const = default;
    };
    std::optional<Recorder> recorder;
    std::optional<IcacheSweep> sweep;
    bool operator==(const WindowsKernel&) const = default;
};

struct KernelSearchResult {
    enum class Kind { found, unrecognized, notYet };
    Kind kind = Kind::notYet;
    WindowsKernel kernel;  // found
    uint64_t vectors = 0;  // unrecognized: the VBAR_EL1 searched
};

// Reads `length` bytes of guest virtual memory at an address; unreadable bytes are zero.
using GuestByteReader = std::function<std::vector<uint8_t>(uint64_t address, int64_t length)>;

// Searches from 32 MiB below to 16 MiB above the vector block at `vbar`.
KernelSearchResult searchWindowsKernel(uint64_t vbar, const GuestByteReader& read);

// The offsets from ntdll's base of its spin-count globals, ascending; `image` holds the bytes read
// from the base (at most 32 MiB are looked at).
std::vector<uint64_t> findSpinCountGlobals(std::span<const uint8_t> image);

}  // namespace korvane
