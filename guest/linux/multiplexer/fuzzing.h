// Entry points that feed untrusted bytes to the program's parsers; the fuzzers in fuzz/ and the
// replay test call them. Each returns 0 and must never crash, leak or hang.
#ifndef VUZI_FUZZING_H
#define VUZI_FUZZING_H

#include <stddef.h>
#include <stdint.h>

int vuzi_fuzz_input_parser(const uint8_t *, size_t);
int vuzi_fuzz_command_parser(const uint8_t *, size_t);
int vuzi_fuzz_styles_and_colours(const uint8_t *, size_t);
int vuzi_fuzz_message_framing(const uint8_t *, size_t);
int vuzi_fuzz_format_expansion(const uint8_t *, size_t);
int vuzi_fuzz_layout_string(const uint8_t *, size_t);
int vuzi_fuzz_client_terminal_input(const uint8_t *, size_t);
int vuzi_fuzz_server_messages(const uint8_t *, size_t);
int vuzi_fuzz_target_strings(const uint8_t *, size_t);
int vuzi_fuzz_json(const uint8_t *, size_t);
int vuzi_fuzz_control_input(const uint8_t *, size_t);
int vuzi_fuzz_subscriptions(const uint8_t *, size_t);

#endif
