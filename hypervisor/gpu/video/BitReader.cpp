#include "hypervisor/gpu/video/BitReader.h"

uint32_t bit_reader_read_bit(bit_reader* reader) {
    if (reader->failed || reader->position >= reader->length * 8) {
        reader->failed = 1;
        return 0;
    }
    const uint8_t byte = reader->data[reader->position / 8];
    const uint32_t bit = (byte >> (7 - reader->position % 8)) & 1;
    ++reader->position;
    return bit;
}

uint64_t bit_reader_read_bits(bit_reader* reader, int n) {
    uint64_t value = 0;
    for (int i = 0; i < n && i < 64; ++i) value = value << 1 | bit_reader_read_bit(reader);
    return reader->failed ? 0 : value;
}

namespace {

// The number of leading zeros of the next code, or -1 (failed) for 32 or more.
int leadingZeros(bit_reader* reader) {
    int zeros = 0;
    while (!bit_reader_read_bit(reader)) {
        if (reader->failed) return -1;
        if (++zeros >= 32) {
            reader->failed = 1;
            return -1;
        }
    }
    return zeros;
}

}  // namespace

uint32_t bit_reader_read_ue(bit_reader* reader) {
    const int zeros = leadingZeros(reader);
    if (zeros < 0) return 0;
    const uint64_t rest = bit_reader_read_bits(reader, zeros);
    if (reader->failed) return 0;
    return uint32_t((uint64_t(1) << zeros) - 1 + rest);
}

int64_t bit_reader_read_se(bit_reader* reader) {
    const uint64_t code = bit_reader_read_ue(reader);
    return (code & 1) ? int64_t((code + 1) / 2) : -int64_t(code / 2);
}

void bit_reader_skip_ue(bit_reader* reader) {
    const int zeros = leadingZeros(reader);
    if (zeros < 0) return;
    if (reader->position + uint64_t(zeros) > reader->length * 8) {
        reader->failed = 1;
        return;
    }
    reader->position += uint64_t(zeros);
}
