#pragma once
// The JSON-RPC 2.0 lines of the tool servers: reading one request line, writing one answer line, and
// the argument readers and result builders every tool uses. Answers are compact JSON with the members
// of every object sorted by name and "/" written as itself, so every tool server answers alike.
// Pure functions; any thread. Only the tool servers include this header (it brings nlohmann's).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace brisel {

// The longest line an agent connection carries, newline included.
inline constexpr size_t maximumAgentLineBytes = 1'048'576;

struct JSONRPCRequest {
    std::string method;
    nlohmann::json id;      // as received: text or a finite number
    nlohmann::json params;  // an object; empty when absent
};
struct JSONRPCNotification {
    std::string method;
    nlohmann::json params;  // an object; missing or other params count as an empty one
};
// A line that ends parsing with its answer ready (an error with the id the checks allow).
struct JSONRPCReadyAnswer {
    std::string line;
};
using JSONRPCLine = std::variant<JSONRPCRequest, JSONRPCNotification, JSONRPCReadyAnswer>;

JSONRPCLine parseJSONRPCLine(std::string_view line);

struct JSONRPCError {
    int code;
    std::string message;
};
// One answer line without its newline; none when the answer cannot be encoded (text that is not UTF-8).
std::optional<std::string> jsonRPCResponse(const nlohmann::json& id, const nlohmann::json* result,
                                           const std::optional<JSONRPCError>& error = std::nullopt);
// The same for a result that is no longer needed: it is moved into the answer, not copied.
std::optional<std::string> jsonRPCResult(const nlohmann::json& id, nlohmann::json&& result);
// Compact, sorted, "/" unescaped; throws nlohmann's error for text that is not UTF-8.
std::string encodeAnswerJSON(const nlohmann::json& value);

// An answer of a tool call that would not fit one line with its newline becomes the size text under the
// same id; the line is kept when even that cannot be encoded.
std::string limitAnswerSize(std::string line, const nlohmann::json& id);

// "n:<number>" for a numeric id, "s:<text>" for any other.
std::string requestKey(const nlohmann::json& id);
// A JSON number that is no boolean and is finite, as a double.
std::optional<double> numberValue(const nlohmann::json& value);

// Argument readers: VMControlFailure with the text agents see.
long long integerArgument(const std::string& name, const nlohmann::json& arguments, long long defaultValue,
                          long long minimum, long long maximum);
std::optional<long long> integerArgument(const std::string& name, const nlohmann::json& arguments,
                                         long long minimum, long long maximum);
bool booleanArgument(const std::string& name, const nlohmann::json& arguments, bool defaultValue);
std::optional<bool> optionalBooleanArgument(const std::string& name, const nlohmann::json& arguments);
std::optional<std::string> stringArgument(const std::string& name, const nlohmann::json& arguments,
                                          size_t maxLength);
enum class OutputEncoding { text, base64 };
OutputEncoding outputEncoding(const nlohmann::json& arguments);
void rejectUnexpectedArguments(const nlohmann::json& arguments, const std::set<std::string>& allowed);

// Tool results.
nlohmann::json toolTextResult(const std::string& text);
nlohmann::json toolErrorResult(const std::string& text);
nlohmann::json toolStructuredResult(nlohmann::json object);
nlohmann::json initializeResult(const std::string& instructions);

// An agent call's token: 8 to 64 bytes of ASCII letters, digits and "-".
bool isValidAgentToken(std::string_view token);
// The text that names a JSON-RPC id in an agent call: a text id as its JSON string, a finite number as
// its decimal text; none for anything else.
std::optional<std::string> agentCallIdText(const nlohmann::json& id);

// User-perceived characters (grapheme clusters) of UTF-8 text.
size_t characterCount(std::string_view text);
// The first `count` characters.
std::string firstCharacters(std::string_view text, size_t count);
// More than `count` characters become the first count − 1 and "…".
std::string cutText(std::string_view text, size_t count);

}  // namespace brisel
