#pragma once
// Every device whose state is saved with the machine. The blob is the device's state record
// encoded as a binary property list; either call may throw, which fails the whole save or restore.
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

class Snapshotting {
public:
    virtual ~Snapshotting() = default;
    virtual std::vector<uint8_t> saveState() = 0;
    virtual void restoreState(std::span<const uint8_t> data) = 0;
};

}  // namespace korvane
