#pragma once
// The one doorway to guest RAM for every device that does DMA. Every access is checked by
// subtraction and comparison, so nothing wraps; structures are copied out once and only the copy
// is trusted (the guest may rewrite RAM as we read).
#include <cstdint>
#include <cstring>
#include <optional>

namespace korvane {

struct GuestMemory {
    uint64_t base = 0;        // guest-physical address of RAM
    uint64_t size = 0;        // bytes of RAM
    uint8_t* host = nullptr;  // host address of the RAM block

    // Host pointer for [address, address + length), or nullptr when any byte lies outside RAM.
    uint8_t* pointer(uint64_t address, uint64_t length) const {
        if (!host || address < base) return nullptr;
        uint64_t offset = address - base;
        if (offset > size || length > size - offset) return nullptr;
        return host + offset;
    }

    template <class T>
    std::optional<T> load(uint64_t address) const {
        const uint8_t* p = pointer(address, sizeof(T));
        if (!p) return std::nullopt;
        T value;
        std::memcpy(&value, p, sizeof(T));
        return value;
    }

    template <class T>
    [[nodiscard]] bool store(uint64_t address, const T& value) const {
        uint8_t* p = pointer(address, sizeof(T));
        if (!p) return false;
        std::memcpy(p, &value, sizeof(T));
        return true;
    }

    [[nodiscard]] bool read(uint64_t address, void* into, uint64_t length) const {
        const uint8_t* p = pointer(address, length);
        if (!p) return false;
        std::memcpy(into, p, length);
        return true;
    }

    [[nodiscard]] bool write(uint64_t address, const void* from, uint64_t length) const {
        uint8_t* p = pointer(address, length);
        if (!p) return false;
        std::memcpy(p, from, length);
        return true;
    }
};

}  // namespace korvane
