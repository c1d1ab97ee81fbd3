#include "hypervisor/gpu/video/BitWriter.h"

#include "hypervisor/gpu/video/BitReader.h"

#include <cstdlib>
#include <cstring>

namespace {

// Unsigned Exp-Golomb code of a value below 2^33 (value + 1 fits 34 bits).
void putExpGolomb(bit_writer* writer, uint64_t value) {
    const uint64_t code = value + 1;
    int bits = 0;
    while ((code >> bits) > 1) ++bits;
    bit_writer_put_bits(writer, bits, 0);
    bit_writer_put_bits(writer, bits + 1, code);
}

bool makeRoom(bit_writer* writer) {
    if (writer->failed) return false;
    const uint64_t byte = writer->position / 8;
    if (byte + 1 < writer->capacity) return true;
    uint64_t capacity = writer->capacity ? writer->capacity : 1024;
    while (byte + 1 >= capacity) {
        if (capacity > UINT64_MAX / 2) {
            writer->failed = 1;
            return false;
        }
        capacity *= 2;
    }
    auto* grown = capacity > SIZE_MAX ? nullptr : static_cast<uint8_t*>(realloc(writer->data, size_t(capacity)));
    if (!grown) {
        writer->failed = 1;
        return false;
    }
    memset(grown + writer->capacity, 0, size_t(capacity - writer->capacity));
    writer->data = grown;
    writer->capacity = capacity;
    return true;
}

}  // namespace

bit_writer bit_writer_make(uint64_t capacity) {
    bit_writer writer;
    if (capacity == 0) return writer;
    writer.data = capacity > SIZE_MAX ? nullptr : static_cast<uint8_t*>(calloc(size_t(capacity), 1));
    if (writer.data)
        writer.capacity = capacity;
    else
        writer.failed = 1;
    return writer;
}

void bit_writer_free(bit_writer* writer) {
    free(writer->data);
    *writer = bit_writer{};
}

void bit_writer_put_bits(bit_writer* writer, int n, uint64_t value) {
    if (n > 64) n = 64;
    for (int bit = n - 1; bit >= 0; --bit) {
        if (!makeRoom(writer)) return;
        if ((value >> bit) & 1) writer->data[writer->position / 8] |= uint8_t(0x80 >> (writer->position % 8));
        ++writer->position;
    }
}

void bit_writer_put_ue(bit_writer* writer, uint32_t value) { putExpGolomb(writer, value); }

void bit_writer_put_se(bit_writer* writer, int32_t value) {
    const int64_t v = value;
    putExpGolomb(writer, v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v));
}

void bit_writer_put_trailing_bits(bit_writer* writer) {
    bit_writer_put_bits(writer, 1, 1);
    if (writer->position % 8) bit_writer_put_bits(writer, int(8 - writer->position % 8), 0);
}

void bit_writer_copy_bits(bit_writer* writer, bit_reader* reader, uint64_t from, uint64_t to) {
    const uint64_t saved = reader->position;
    reader->position = from;
    while (reader->position < to && !reader->failed && !writer->failed) {
        const int step = int(to - reader->position < 32 ? to - reader->position : 32);
        const uint64_t bits = bit_reader_read_bits(reader, step);
        if (reader->failed) break;
        bit_writer_put_bits(writer, step, bits);
    }
    reader->position = saved;
}

uint64_t bit_writer_bytes(const bit_writer* writer) { return (writer->position + 7) / 8; }
