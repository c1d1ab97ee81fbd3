#include "machine/agents/wire/JSONRPC.h"

#include "machine/agents/wire/VMControlFailure.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

namespace brisel {

using nlohmann::json;

namespace {

std::string errorLine(const json& id, int code, const std::string& message) {
    return jsonRPCResponse(id, nullptr, JSONRPCError{code, message}).value_or(std::string());
}

std::string numberText(double value) {
    // Integral values print without a fraction, as agents wrote them ("7", not "7.0").
    if (std::fabs(value) < 9.007199254740992e15 && value == std::floor(value)) {
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
        return std::string(buffer, end);
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

}  // namespace

JSONRPCLine parseJSONRPCLine(std::string_view line) {
    if (line.size() > maximumAgentLineBytes) return JSONRPCReadyAnswer{errorLine(nullptr, -32600, "Request too large")};
    json document = json::parse(line.begin(), line.end(), nullptr, false);
    if (document.is_discarded() || !(document.is_object() || document.is_array())) {
        return JSONRPCReadyAnswer{errorLine(nullptr, -32700, "Invalid JSON")};
    }
    if (!document.is_object()) return JSONRPCReadyAnswer{errorLine(nullptr, -32600, "Invalid JSON-RPC request")};
    auto version = document.find("jsonrpc");
    auto method = document.find("method");
    if (version == document.end() || !version->is_string() || *version != "2.0" || method == document.end() ||
        !method->is_string()) {
        return JSONRPCReadyAnswer{errorLine(nullptr, -32600, "Invalid JSON-RPC request")};
    }
    auto params = document.find("params");
    auto id = document.find("id");
    if (id != document.end()) {
        if (!id->is_string() && !numberValue(*id)) {
            return JSONRPCReadyAnswer{errorLine(nullptr, -32600, "Request ID must be a string or number")};
        }
        if (params != document.end() && !params->is_object()) {
            return JSONRPCReadyAnswer{errorLine(*id, -32602, "params must be an object")};
        }
        return JSONRPCRequest{method->get<std::string>(), std::move(*id),
                              params != document.end() ? std::move(*params) : json::object()};
    }
    return JSONRPCNotification{method->get<std::string>(),
                               params != document.end() && params->is_object() ? std::move(*params) : json::object()};
}

std::string encodeAnswerJSON(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::optional<std::string> jsonRPCResponse(const json& id, const json* result, const std::optional<JSONRPCError>& error) {
    json answer = json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    if (error) {
        answer["error"] = json{{"code", error->code}, {"message", error->message}};
    } else {
        answer["result"] = result ? *result : json::object();
    }
    try {
        return encodeAnswerJSON(answer);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> jsonRPCResult(const json& id, json&& result) {
    json answer = json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["result"] = std::move(result);
    try {
        return encodeAnswerJSON(answer);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string limitAnswerSize(std::string line, const json& id) {
    // The newline goes out with the line, so it counts: every answer either reaches the client whole
    // or is replaced by this text.
    if (line.size() + 1 <= maximumAgentLineBytes) return line;
    char size[64];
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(line.size()) / 1048576.0);
    json result = toolErrorResult(std::string("The answer came to ") + size +
                                  " MiB, more than one answer holds (1 MiB), so it was left out. What the call did, it "
                                  "did: take fewer screenshots or zooms in one call, or look with brisel_screenshot or "
                                  "brisel_observe.");
    if (auto replacement = jsonRPCResponse(id, &result)) return *replacement;
    return line;
}

std::optional<double> numberValue(const json& value) {
    if (!value.is_number()) return std::nullopt;  // booleans are not numbers to nlohmann
    double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

std::string requestKey(const json& id) {
    if (id.is_number()) {
        if (id.is_number_integer()) return "n:" + id.dump();
        return "n:" + numberText(id.get<double>());
    }
    if (id.is_string()) return "s:" + id.get<std::string>();
    return "s:" + id.dump();
}

std::optional<long long> integerArgument(const std::string& name, const json& arguments, long long minimum,
                                         long long maximum) {
    auto member = arguments.find(name);
    if (member == arguments.end()) return std::nullopt;
    auto number = numberValue(*member);
    if (!number || *number != std::trunc(*number) || *number < static_cast<double>(minimum) ||
        *number > static_cast<double>(maximum)) {
        throw VMControlFailure(name + " must be an integer in " + std::to_string(minimum) + "\u2026" +
                               std::to_string(maximum) + ".");
    }
    return static_cast<long long>(*number);
}

long long integerArgument(const std::string& name, const json& arguments, long long defaultValue, long long minimum,
                          long long maximum) {
    return integerArgument(name, arguments, minimum, maximum).value_or(defaultValue);
}

std::optional<bool> optionalBooleanArgument(const std::string& name, const json& arguments) {
    auto member = arguments.find(name);
    if (member == arguments.end()) return std::nullopt;
    if (!member->is_boolean()) throw VMControlFailure(name + " must be true or false.");
    return member->get<bool>();
}

bool booleanArgument(const std::string& name, const json& arguments, bool defaultValue) {
    return optionalBooleanArgument(name, arguments).value_or(defaultValue);
}

namespace {

bool isWhitespaceAt(std::string_view text, size_t at, size_t& length, bool backwards) {
    UChar32 c;
    if (backwards) {
        int32_t i = static_cast<int32_t>(at);
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
        length = at - static_cast<size_t>(i);
    } else {
        int32_t i = static_cast<int32_t>(at);
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
        length = static_cast<size_t>(i) - at;
    }
    return c >= 0 && (u_isUWhiteSpace(c) || c == 0x85);
}

std::string_view trimmed(std::string_view text) {
    size_t length = 0;
    while (!text.empty() && isWhitespaceAt(text, 0, length, false)) text.remove_prefix(length);
    while (!text.empty() && isWhitespaceAt(text, text.size(), length, true)) text.remove_suffix(length);
    return text;
}

}  // namespace

std::optional<std::string> stringArgument(const std::string& name, const json& arguments, size_t maxLength) {
    auto member = arguments.find(name);
    if (member == arguments.end()) return std::nullopt;
    auto failure = [&] {
        return VMControlFailure(name + " must be text of 1 to " + std::to_string(maxLength) + " characters.");
    };
    if (!member->is_string()) throw failure();
    const std::string& text = member->get_ref<const std::string&>();
    std::string_view cut = trimmed(text);
    size_t count = characterCount(cut);
    if (count < 1 || count > maxLength) throw failure();
    return std::string(cut);
}

OutputEncoding outputEncoding(const json& arguments) {
    auto member = arguments.find("encoding");
    if (member == arguments.end()) return OutputEncoding::text;
    if (member->is_string() && *member == "text") return OutputEncoding::text;
    if (member->is_string() && *member == "base64") return OutputEncoding::base64;
    throw VMControlFailure("encoding must be text or base64.");
}

void rejectUnexpectedArguments(const json& arguments, const std::set<std::string>& allowed) {
    if (!arguments.is_object()) return;  // nothing named: the readers refuse what isn't there
    std::set<std::string> unexpected;  // sorted
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!allowed.count(it.key())) unexpected.insert(it.key());
    }
    if (unexpected.empty()) return;
    std::string names;
    for (const auto& name : unexpected) names += (names.empty() ? "" : ", ") + name;
    throw VMControlFailure("Unexpected argument " + names + ". See this tool's input schema.");
}

json toolTextResult(const std::string& text) {
    return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}};
}

json toolErrorResult(const std::string& text) {
    json result = toolTextResult(text);
    result["isError"] = true;
    return result;
}

json toolStructuredResult(json object) {
    json result = toolTextResult(encodeAnswerJSON(object));  // throws for what JSON cannot hold
    result["structuredContent"] = std::move(object);
    return result;
}

json initializeResult(const std::string& instructions) {
    return json{{"protocolVersion", "2025-06-18"},
                {"capabilities", json{{"tools", json{{"listChanged", false}}}}},
                {"serverInfo", json{{"name", "brisel"}, {"version", "2.0"}}},
                {"instructions", instructions}};
}

bool isValidAgentToken(std::string_view token) {
    if (token.size() < 8 || token.size() > 64) return false;
    for (char c : token) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> agentCallIdText(const json& id) {
    if (id.is_string()) return encodeAnswerJSON(id);
    if (auto number = numberValue(id)) {
        if (id.is_number_integer()) return id.dump();
        return numberText(*number);
    }
    return std::nullopt;
}

namespace {

// One character iterator per thread: making one costs far more than walking a text.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

template <class Visit>
void forEachCharacter(std::string_view text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* iterator = characterIterator();
    UText* utext = iterator ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
    if (!iterator || U_FAILURE(status)) {
        utext_close(utext);
        // Without ICU's data, count code points: never fewer characters than there are.
        size_t start = 0;
        for (size_t i = 1; i <= text.size(); ++i) {
            if (i == text.size() || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
                if (!visit(start, i)) return;
                start = i;
            }
        }
        return;
    }
    iterator->setText(utext, status);
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        if (!visit(static_cast<size_t>(start), static_cast<size_t>(end))) break;
    }
    // Leave the iterator on an empty text so that it keeps no pointer into this one.
    UText* empty = utext_openUTF8(nullptr, "", 0, &status);
    iterator->setText(empty, status);
    utext_close(empty);
    utext_close(utext);
}

}  // namespace

size_t characterCount(std::string_view text) {
    size_t count = 0;
    forEachCharacter(text, [&](size_t, size_t) { ++count; return true; });
    return count;
}

std::string firstCharacters(std::string_view text, size_t count) {
    size_t seen = 0, end = 0;
    forEachCharacter(text, [&](size_t, size_t characterEnd) {
        if (seen == count) return false;
        ++seen;
        end = characterEnd;
        return true;
    });
    return std::string(text.substr(0, end));
}

std::string cutText(std::string_view text, size_t count) {
    if (count == 0) return std::string();
    size_t seen = 0, keepEnd = 0;
    bool longer = false;
    forEachCharacter(text, [&](size_t, size_t end) {
        ++seen;
        if (seen <= count - 1) keepEnd = end;
        if (seen > count) { longer = true; return false; }
        return true;
    });
    if (!longer) return std::string(text);
    return std::string(text.substr(0, keepEnd)) + "\u2026";
}

}  // namespace brisel
