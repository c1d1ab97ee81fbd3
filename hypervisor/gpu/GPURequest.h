#pragma once
// The GPU's requests as the guest lays them out (little-endian, after the 24-byte control header),
// parsed once from the bytes the device gathered out of guest memory into records with named
// fields. A parse gives nothing when the request is shorter than its record; every value in a
// record is still the guest's and is bounded where it is used.
#include "foundation/ByteOrder.h"

#include <cstdint>
#include <optional>
#include <span>

namespace korvane::gpu {

inline constexpr size_t headerSize = 24;

// The control header every request starts with.
struct RequestHeader {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t fenceID = 0;
    static constexpr uint32_t fenceFlag = 0x01;

    static std::optional<RequestHeader> parse(std::span<const uint8_t> bytes) {
        if (bytes.size() < headerSize) return std::nullopt;
        return RequestHeader{brisel::loadLE<uint32_t>(&bytes[0]), brisel::loadLE<uint32_t>(&bytes[4]),
                             brisel::loadLE<uint64_t>(&bytes[8])};
    }
};

struct Rect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

namespace detail {

// Reads the body after the header: each field is taken in turn, and the record fails when the
// request ends before its last field.
class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    bool fits(size_t bodySize) const { return m_bytes.size() >= headerSize + bodySize; }
    uint32_t u32() { return take<uint32_t>(); }
    uint64_t u64() { return take<uint64_t>(); }
    Rect rect() {
        Rect r;
        r.x = u32();
        r.y = u32();
        r.width = u32();
        r.height = u32();
        return r;
    }
    void skip(size_t count) { m_at += count; }

private:
    template <typename T>
    T take() {
        T value = brisel::loadLE<T>(m_bytes.data() + m_at);
        m_at += sizeof(T);
        return value;
    }
    std::span<const uint8_t> m_bytes;
    size_t m_at = headerSize;
};

}  // namespace detail

// RESOURCE_CREATE_2D.
struct ResourceCreate2D {
    uint32_t resourceID = 0, format = 0, width = 0, height = 0;
    static std::optional<ResourceCreate2D> parse(std::span<const uint8_t> bytes) {
        detail::BodyReader body(bytes);
        if (!body.fits(16)) return std::nullopt;
        ResourceCreate2D r;
        r.resourceID = body.u32();
        r.format = body.u32();
        r.width = body.u32();
        r.height = body.u32();
        return r;
    }
};

// RESOURCE_UNREF and RESOURCE_DETACH_BACKING name one resource (and padding).
struct ResourceOnly {
    uint32_t resourceID = 0;
    static std::optional<ResourceOnly> parse(std::span<const uint8_t> bytes) {
        detail::BodyReader body(bytes);
        if (!body.fits(4)) return std::nullopt;
        return ResourceOnly{body.u32()};
    }
};

// SET_SCANOUT.
struct SetScanout {
    Rect rect;
    uint32_t scanoutID = 0, resourceID = 0;
    static std::optional<SetScanout> parse(std::span<const uint8_t> bytes) {
        detail::BodyReader body(bytes);
        if (!body.fits(24)) return std::nullopt;
        SetScanout r;
        r.rect = body.rect();
        r.scanoutID = body.u32();
        r.resourceID = body.u32();
        return r;
    }
};

// TRANSFER_TO_HOST_2D.
struct TransferToHost2D {
    Rect rect;
    uint64_t offset = 0;
    uint32_t resourceID = 0;
    static std::optional<TransferToHost2D> parse(std::span<const uint8_t> bytes) {
        detail::BodyReader body(bytes);
        if (!body.fits(32)) return std::nullopt;  // with the padding after the resource
        TransferToHost2D r;
        r.rect = body.rect();
        r.offset = body.u64();
        r.resourceID = body.u32();
        return r;
    }
};

// RESOURCE_ATTACH_BACKING: the fixed part; its entryCount memory entries follow it.
struct AttachBacking {
    uint32_t resourceID = 0, entryCount = 0;
    static constexpr size_t entriesAt = headerSize + 8;
    static constexpr size_t entrySize = 16;
    struct Entry {
        uint64_t address = 0;
        uint32_t length = 0;
    };
    static std::optional<AttachBacking> parse(std::span<const uint8_t> bytes) {
        detail::BodyReader body(bytes);
        if (!body.fits(8)) return std::nullopt;
        AttachBacking r;
        r.resourceID = body.u32();
        r.entryCount = body.u32();
        return r;
    }
    // Whether the request carries all entryCount entries.
    bool entriesFit(std::span<const uint8_t> bytes) const {
        return bytes.size() >= entriesAt && (bytes.size() - entriesAt) / entrySize >= entryCount;
    }
    // Entry i; the caller has checked entriesFit.
    static Entry entry(std::span<const uint8_t> bytes, size_t i) {
        const uint8_t* at = bytes.data() + entriesAt + entrySize * i;
        return {brisel::loadLE<uint64_t>(at), brisel::loadLE<uint32_t>(at + 8)};
    }
};

// GET_EDID.
struct GetEDID {
    uint32_t scanoutID = 0;
    static std::optional<GetEDID> parse(std::span<const uint8_t> bytes) {
        detail::BodyReader body(bytes);
        if (!body.fits(4)) return std::nullopt;
        return GetEDID{body.u32()};
    }
};

// UPDATE_CURSOR and MOVE_CURSOR share one record: the position, then the picture's resource and
// hot spot (which MOVE_CURSOR leaves unread).
struct CursorUpdate {
    uint32_t scanoutID = 0;
    int32_t x = 0, y = 0;  // signed: a pointer partly off the left or top edge has negative ones
    uint32_t resourceID = 0, hotX = 0, hotY = 0;
    static std::optional<CursorUpdate> parse(std::span<const uint8_t> bytes) {
        detail::BodyReader body(bytes);
        if (!body.fits(32)) return std::nullopt;  // both commands carry the whole record
        CursorUpdate r;
        r.scanoutID = body.u32();
        r.x = int32_t(body.u32());
        r.y = int32_t(body.u32());
        body.skip(4);
        r.resourceID = body.u32();
        r.hotX = body.u32();
        r.hotY = body.u32();
        return r;
    }
};

}  // namespace korvane::gpu
