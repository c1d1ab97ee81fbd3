#pragma once
// Entry points for the fuzzers in fuzz/ and for the tests that replay fuzz/inputs: each must return
// normally for any input.
#include <cstdint>
#include <span>

namespace brisel {

// One line through the control server's handler, from the Mac or the guest (first byte).
void fuzzHandleLine(std::span<const uint8_t> input);
// A catalogue tool (first byte) or custom method (second byte) with arguments from the rest.
void fuzzToolArguments(std::span<const uint8_t> input);
// brisel_act's arguments (an object) or a list of actions (an array), parsed and checked.
void fuzzActArguments(std::span<const uint8_t> input);
// The guest tools' screen tree: decoded and rendered.
void fuzzScreenTree(std::span<const uint8_t> input);
// The byte stream of an agent connection through the line reader.
void fuzzLineReader(std::span<const uint8_t> input);
// Chords and typed text.
void fuzzKeyboardText(std::span<const uint8_t> input);

}  // namespace brisel
