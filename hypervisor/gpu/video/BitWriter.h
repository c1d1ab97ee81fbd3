#pragma once
// A growable bit writer: bits go into `data` from the most significant bit of each byte down;
// unwritten bits stay zero. A failed growth sets `failed` and nothing more is written.
#include <cstdint>

struct bit_reader;

struct bit_writer {
    uint8_t* data = nullptr;
    uint64_t capacity = 0;  // bytes
    uint64_t position = 0;  // bits written
    uint8_t failed = 0;
};

// A writer with `capacity` zeroed bytes (0: empty); `failed` is set when they can't be had.
bit_writer bit_writer_make(uint64_t capacity);
void bit_writer_free(bit_writer* writer);
// Bits n−1 down to 0 of value; n ≤ 0 writes nothing (n is at most 64).
void bit_writer_put_bits(bit_writer* writer, int n, uint64_t value);
void bit_writer_put_ue(bit_writer* writer, uint32_t value);
// se(v), computed in 64 bits: the most negative 32-bit value is written as ue(2^32).
void bit_writer_put_se(bit_writer* writer, int32_t value);
// rbsp_trailing_bits: a 1, then zeros to the next byte boundary.
void bit_writer_put_trailing_bits(bit_writer* writer);
// Copies the reader's bits [from, to), at most 32 a step; the reader's position is put back.
void bit_writer_copy_bits(bit_writer* writer, bit_reader* reader, uint64_t from, uint64_t to);
// Whole bytes written so far (a partial last byte counts).
uint64_t bit_writer_bytes(const bit_writer* writer);
