#pragma once
// A growable byte buffer of the video back end: the first capacity is 64 KiB and a full buffer
// doubles until the new length fits.
#include <cstddef>
#include <cstdint>

struct byte_buffer {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;
};

// Appends `count` bytes; 0, or -1 when the buffer can't grow (nothing is appended then).
int vt_video_bytes_append(byte_buffer* buffer, const void* bytes, uint64_t count);
// Makes room for `count` more bytes; 0 or -1.
int vt_video_bytes_reserve(byte_buffer* buffer, uint64_t count);
void vt_video_bytes_free(byte_buffer* buffer);

// Appends a NAL unit: the two header bytes as they are, then the payload with emulation prevention
// (a 0x03 before a byte 0–3 that follows two zero bytes). 0, or -1 when the buffer can't grow: the
// buffer is then left as it was, so that no unit with holes is ever handed on.
int vt_video_nal_append(byte_buffer* buffer, uint8_t header0, uint8_t header1, const uint8_t* payload,
                        uint64_t length);
