#pragma once
// The one doorway to guest RAM for every device that does DMA. Every access is checked by
// subtraction and comparison, so nothing wraps; structures are copied out once and only the copy
// is trusted (the guest may rewrite RAM as we read).
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace korvane {

struct GuestMemory {
    uint64_t base = 0;        // guest-physical address of RAM
    uint64_t size = 0;        // bytes of RAM
    uint8_t* host = nullptr;  // host address of the RAM block

    // Whether every byte of [address, address + length) lies inside RAM.
    bool contains(uint64_t address, uint64_t length) const { return offsetOf(address, length).has_value(); }

    // Host bytes of [address, address + length), or nullptr when any byte lies outside RAM: only
    // for handing guest memory to the kernel or copying it in bulk. The guest may change the bytes
    // at any time; anything decided on them goes through a copy (load, read).
    const uint8_t* pointer(uint64_t address, uint64_t length) const {
        auto offset = offsetOf(address, length);
        return offset ? host + *offset : nullptr;
    }
    // The same bytes for a device that writes them (DMA into the guest).
    uint8_t* writablePointer(uint64_t address, uint64_t length) const {
        auto offset = offsetOf(address, length);
        return offset ? host + *offset : nullptr;
    }

    // A value copied out of guest memory once; nothing when it lies outside RAM.
    template <class T>
    std::optional<T> load(uint64_t address) const {
        static_assert(std::is_trivially_copyable_v<T>, "guest memory holds bytes: load plain values only");
        const uint8_t* p = pointer(address, sizeof(T));
        if (!p) return std::nullopt;
        T value;
        std::memcpy(&value, p, sizeof(T));
        return value;
    }

    template <class T>
    [[nodiscard]] bool store(uint64_t address, const T& value) const {
        static_assert(std::is_trivially_copyable_v<T>, "guest memory holds bytes: store plain values only");
        uint8_t* p = writablePointer(address, sizeof(T));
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
        uint8_t* p = writablePointer(address, length);
        if (!p) return false;
        std::memcpy(p, from, length);
        return true;
    }

private:
    std::optional<uint64_t> offsetOf(uint64_t address, uint64_t length) const {
        if (!host || address < base) return std::nullopt;
        uint64_t offset = address - base;
        if (offset > size || length > size - offset) return std::nullopt;
        return offset;
    }
};

}  // namespace korvane
