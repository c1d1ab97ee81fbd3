#pragma once
// A bit cursor over de-escaped bytes. Reading at or past the end, or an Exp-Golomb code with 32 or
// more leading zeros, sets `failed` and gives 0.
#include <cstdint>

struct bit_reader {
    const uint8_t* data = nullptr;
    uint64_t length = 0;    // bytes
    uint64_t position = 0;  // bits
    uint8_t failed = 0;
};

uint32_t bit_reader_read_bit(bit_reader* reader);
// u(n) for 0 ≤ n ≤ 64.
uint64_t bit_reader_read_bits(bit_reader* reader, int n);
uint32_t bit_reader_read_ue(bit_reader* reader);
// se(v) in 64 bits.
int64_t bit_reader_read_se(bit_reader* reader);
void bit_reader_skip_ue(bit_reader* reader);
