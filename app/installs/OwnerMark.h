#pragma once
// Extended attributes on partial download files: whose download a file is, and the validator (ETag
// or Last-Modified) of the answer its bytes came from. A file system without user attributes
// simply keeps none: nothing here fails a download.
#include <filesystem>
#include <optional>
#include <string>

namespace brisel {

inline constexpr const char* ownerAttribute = "user.com.dravik.Brisel.owner";
inline constexpr const char* validatorAttribute = "user.com.dravik.Brisel.validator";

bool setFileAttribute(const std::filesystem::path& file, const char* name, const std::string& value);
std::optional<std::string> fileAttribute(const std::filesystem::path& file, const char* name);
void removeFileAttribute(const std::filesystem::path& file, const char* name);

// The owner mark of a partial download (none when unset or unreadable).
inline std::optional<std::string> downloadOwner(const std::filesystem::path& file) {
    return fileAttribute(file, ownerAttribute);
}

}  // namespace brisel
