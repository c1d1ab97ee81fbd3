#include "hypervisor/gpu/video/ByteBuffer.h"

#include <cstdlib>
#include <cstring>

int vt_video_bytes_reserve(byte_buffer* buffer, uint64_t count) {
    if (count > UINT64_MAX - buffer->length) return -1;
    const uint64_t needed = buffer->length + count;
    if (needed <= buffer->capacity) return 0;
    uint64_t capacity = buffer->capacity ? buffer->capacity : 64 * 1024;
    while (capacity < needed) {
        if (capacity > UINT64_MAX / 2) return -1;
        capacity *= 2;
    }
    if (capacity > SIZE_MAX) return -1;
    auto* grown = static_cast<uint8_t*>(realloc(buffer->data, size_t(capacity)));
    if (!grown) return -1;
    buffer->data = grown;
    buffer->capacity = capacity;
    return 0;
}

int vt_video_bytes_append(byte_buffer* buffer, const void* bytes, uint64_t count) {
    if (count == 0) return 0;
    if (vt_video_bytes_reserve(buffer, count) != 0) return -1;
    memcpy(buffer->data + buffer->length, bytes, size_t(count));
    buffer->length += count;
    return 0;
}

void vt_video_bytes_free(byte_buffer* buffer) {
    free(buffer->data);
    *buffer = byte_buffer{};
}

int vt_video_nal_append(byte_buffer* buffer, uint8_t header0, uint8_t header1, const uint8_t* payload,
                        uint64_t length) {
    // At most one escape byte per two payload bytes: reserve the worst case once.
    if (length > (UINT64_MAX - 2) / 3 * 2) return -1;
    if (vt_video_bytes_reserve(buffer, 2 + length + length / 2 + 1) != 0) return -1;
    uint8_t* out = buffer->data + buffer->length;
    *out++ = header0;
    *out++ = header1;
    // Runs without a zero byte are copied whole; only zeros and the byte after them are looked at.
    int zeros = 0;
    for (uint64_t i = 0; i < length;) {
        if (zeros >= 2 && payload[i] <= 3) {
            *out++ = 0x03;
            zeros = 0;
        }
        if (payload[i] == 0) {
            *out++ = 0;
            ++zeros;
            ++i;
            continue;
        }
        const void* zero = memchr(payload + i, 0, size_t(length - i));
        const uint64_t end = zero ? uint64_t(static_cast<const uint8_t*>(zero) - payload) : length;
        memcpy(out, payload + i, size_t(end - i));
        out += end - i;
        i = end;
        zeros = 0;
    }
    buffer->length = uint64_t(out - buffer->data);
    return 0;
}
