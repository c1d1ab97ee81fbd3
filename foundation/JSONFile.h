#pragma once
// Reading and writing JSON text and files. Only the forward declarations of nlohmann::json are pulled
// in here; code that builds or inspects values includes <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisel {

// Pretty-printed (two-space indent) with sorted keys, "/" left unescaped, non-ASCII as UTF-8 and a
// final newline. Bytes that are not UTF-8 become U+FFFD rather than failing the whole document.
std::string encodePrettyJSON(const nlohmann::json& value);

// One line, sorted keys, no final newline: for messages on sockets and pipes.
std::string encodeCompactJSON(const nlohmann::json& value);

// Arrays and objects nested deeper than this are refused: everything that later walks a value
// (copying, writing it out again, comparing) recurses once per level.
inline constexpr size_t maximumJSONDepth = 512;

// Parses JSON text; `source` names where it came from in the error ("config.json", "the agent's reply").
// Throws FoundationError with a sentence that gives the position of the fault and the key it was
// under, for malformed text, a number too large for a double and nesting beyond maximumJSONDepth.
nlohmann::json parseJSON(std::string_view text, std::string_view source);

// Reads and parses a JSON file of at most `limit` bytes.
nlohmann::json readJSONFile(const std::filesystem::path& path, size_t limit = 64u << 20);

// Writes encodePrettyJSON(value) atomically with the given mode.
void writeJSONFile(const std::filesystem::path& path, const nlohmann::json& value, mode_t mode = 0644);

}
