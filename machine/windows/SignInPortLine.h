#pragma once
// The lines the guest's credential provider sends on the sign-in port, as the host reads them: ASCII
// words separated by spaces (empty words skipped), texts in standard base64 of their UTF-8 bytes,
// request ids as UUIDs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/UUID.h"

namespace brisel::SignInPort {

struct Hello {
    int version = 0;       // 0 when missing or not a number
    std::string scenario;  // the provider's third word, empty when none
};
struct Idle {};
struct TouchID {
    UUID request;
    std::string account;
};
struct Withdrawn {
    UUID request;
};
struct Unavailable {
    UUID request;
};
struct Result {
    UUID request;
    uint32_t status = 0;
    uint32_t substatus = 0;
};
using GuestLine = std::variant<Hello, Idle, TouchID, Withdrawn, Unavailable, Result>;

// None for a line of another form or with a bad id, base64 text or number.
std::optional<GuestLine> parseGuestLine(std::string_view line);
void fuzzGuestLine(std::string_view input);

}  // namespace brisel::SignInPort
