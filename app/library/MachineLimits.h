#pragma once
// Which CPU counts, memory sizes and disk limits a machine may have: from its base system, this host
// and the virtualization layer's bounds. Memory counts MiB, disks decimal GB, hostMemoryGB GiB.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct BaseImage;

struct InclusiveRange {
    int64_t lower = 0;
    int64_t upper = 0;
    bool contains(int64_t value) const { return value >= lower && value <= upper; }
    friend bool operator==(const InclusiveRange&, const InclusiveRange&) = default;
};

// What the limits ask of the host; current() reads this machine, tests give their own.
struct HostFacts {
    int64_t activeProcessorCount = 1;
    uint64_t physicalMemory = 0;
    int64_t minimumAllowedCPUCount = 1;
    int64_t maximumAllowedCPUCount = 1;
    uint64_t minimumAllowedMemorySize = 0;
    uint64_t maximumAllowedMemorySize = 0;
    // Free bytes on the volume that holds a path (none when unknown).
    std::optional<uint64_t> (*freeSpace)(const std::filesystem::path&) = nullptr;
    static HostFacts current();
};

struct MachineLimits {
    InclusiveRange cpu;
    InclusiveRange memoryMB;
    bool memoryInWholeGB = false;
    InclusiveRange diskGB;
    int64_t hostCPUCount = 0;
    int64_t hostMemoryGB = 0;
    int64_t guestDiskGB = 0;
    std::filesystem::path folder;

    friend bool operator==(const MachineLimits&, const MachineLimits&) = default;

    // `usedBytes` is what the machine's disk already holds (0 for a machine not made yet).
    static MachineLimits make(const BaseImage& base, uint64_t usedBytes, bool terminalOnly,
                              const HostFacts& host = HostFacts::current());

    static int64_t roundMemoryMB(int64_t value, int64_t lower, int64_t upper, bool wholeGB);
    static std::vector<int64_t> memoryChoices(int64_t lower, int64_t upper, bool wholeGB);
};

// A memory size in MiB as the user reads it ("512 MB", "1.5 GB", "Zero MB"), in binary units.
std::string byteCountText(int64_t memoryMB);
// What a user typed into a memory field, in MiB; none without a number. A bare number above
// `largestGB` counts MiB, otherwise GiB; "m" marks MiB and any other unit letter GiB.
std::optional<int64_t> parseMemoryMB(std::string_view text, int64_t largestGB);

}  // namespace brisel
