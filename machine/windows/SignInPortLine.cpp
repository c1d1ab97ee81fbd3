#include "machine/windows/SignInPortLine.h"

#include <charconv>
#include <vector>

#include "foundation/Base64.h"
#include "machine/windows/LineWords.h"

namespace brisel::SignInPort {

namespace {

std::optional<std::string> text(std::string_view base64) {
    try {
        auto bytes = base64Decode(base64);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<uint32_t> hex32(std::string_view word) {
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint32_t value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    if (word.empty() || error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<GuestLine> parseGuestLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto list = lineWords(line);
    if (list.empty()) return std::nullopt;
    std::string_view kind = list[0];
    if (kind == "hello") {
        Hello hello;
        if (list.size() > 1) {
            int version = 0;
            auto [end, error] = std::from_chars(list[1].data(), list[1].data() + list[1].size(), version);
            if (error == std::errc() && end == list[1].data() + list[1].size() && version >= 0) hello.version = version;
        }
        if (list.size() > 2) hello.scenario = std::string(list[2]);
        return hello;
    }
    if (kind == "idle") return Idle{};
    if (list.size() < 2) return std::nullopt;
    auto request = UUID::parse(list[1]);
    if (!request) return std::nullopt;
    if (kind == "touch-id") {
        if (list.size() < 3) return std::nullopt;
        auto account = text(list[2]);
        if (!account) return std::nullopt;
        return TouchID{*request, *account};
    }
    if (kind == "withdrawn") return Withdrawn{*request};
    if (kind == "unavailable") return Unavailable{*request};
    if (kind == "result") {
        if (list.size() < 4) return std::nullopt;
        auto status = hex32(list[2]);
        auto substatus = hex32(list[3]);
        if (!status || !substatus) return std::nullopt;
        return Result{*request, *status, *substatus};
    }
    return std::nullopt;
}

void fuzzGuestLine(std::string_view input) { (void)parseGuestLine(input); }

}  // namespace brisel::SignInPort
