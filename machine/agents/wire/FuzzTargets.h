#pragma once
// Entry points for the fuzzers in fuzz/ and for the tests that replay fuzz/inputs: each must return
// normally for any input.
#include <cstdint>
#include <span>

namespace brisel {

// One agent line through the request parser and, for requests, the argument readers and the answer
// encoder.
void fuzzJSONRPCLine(std::span<const uint8_t> input);
// Guest tools' "exec-result" and "exec-output" texts.
void fuzzGuestExecutionLines(std::span<const uint8_t> input);
// Exec tool arguments (a JSON object) into a request under every limit set.
void fuzzGuestExecutionArguments(std::span<const uint8_t> input);

}  // namespace brisel
