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

// Parses JSON text; `source` names where it came from in the error ("config.json", "the agent's reply").
// Throws FoundationError with a sentence that gives the position of the fault.
nlohmann::json parseJSON(std::string_view text, std::string_view source);

// Reads and parses a JSON file of at most `limit` bytes.
nlohmann::json readJSONFile(const std::filesystem::path& path, size_t limit = 64u << 20);

// Writes encodePrettyJSON(value) atomically with the given mode.
void writeJSONFile(const std::filesystem::path& path, const nlohmann::json& value, mode_t mode = 0644);

}
