#include "app/installs/OwnerMark.h"

#include <sys/xattr.h>

#include <vector>

namespace brisel {

bool setFileAttribute(const std::filesystem::path& file, const char* name, const std::string& value) {
    return ::setxattr(file.c_str(), name, value.data(), value.size(), 0) == 0;
}

std::optional<std::string> fileAttribute(const std::filesystem::path& file, const char* name) {
    ssize_t size = ::getxattr(file.c_str(), name, nullptr, 0);
    if (size < 0 || size > (1 << 16)) return std::nullopt;
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    size = ::getxattr(file.c_str(), name, buffer.data(), buffer.size());
    if (size < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(size));
}

void removeFileAttribute(const std::filesystem::path& file, const char* name) { ::removexattr(file.c_str(), name); }

}  // namespace brisel
