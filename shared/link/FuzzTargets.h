#pragma once
// Entry points for the fuzzers in fuzz/ and for the tests that replay fuzz/inputs: each must return
// normally for any input.
#include <cstdint>
#include <span>

namespace brisel {

void fuzzMessageText(std::span<const uint8_t> input);
void fuzzPoint(std::span<const uint8_t> input);
// JSON records as they arrive in notifications.
void fuzzMachineReport(std::span<const uint8_t> input);
void fuzzToolRequest(std::span<const uint8_t> input);
void fuzzToolReply(std::span<const uint8_t> input);
// A whole notification frame's body read by every user-info reader of the link.
void fuzzLinkNotification(std::span<const uint8_t> input);

}  // namespace brisel
