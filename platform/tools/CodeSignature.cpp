#include "platform/tools/CodeSignature.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tools {

namespace {

const char* const manifestName = "Contents/_CodeSignature/CodeResources";

std::string sha256(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw fs::filesystem_error("Couldn't read", file, std::error_code(errno, std::generic_category()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    char buffer[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) EVP_DigestUpdate(context.get(), buffer, size_t(n));
    int error = errno;
    ::close(fd);
    if (n < 0) throw fs::filesystem_error("Couldn't read", file, std::error_code(error, std::generic_category()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// "<sha256>  <relative path>" per file, sorted; links are recorded by their target text.
std::string manifest(const fs::path& app) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
        fs::path relative = it->path().lexically_relative(app);
        if (relative.string().rfind("Contents/_CodeSignature", 0) == 0) continue;
        if (it->is_symlink()) {
            lines.push_back("link " + fs::read_symlink(it->path()).string() + "  " + relative.string());
        } else if (it->is_regular_file()) {
            lines.push_back(sha256(it->path()) + "  " + relative.string());
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace

void signBundle(const fs::path& app) {
    std::string text = manifest(app);
    fs::path file = app / manifestName;
    fs::create_directories(file.parent_path());
    fs::path temporary = file.parent_path() / ".CodeResources.tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw fs::filesystem_error("Couldn't write", temporary, std::make_error_code(std::errc::io_error));
    }
    fs::rename(temporary, file);
}

bool bundleSignatureIsValid(const fs::path& app) {
    try {
        std::ifstream in(app / manifestName, std::ios::binary);
        if (!in) return false;
        std::stringstream recorded;
        recorded << in.rdbuf();
        return recorded.str() == manifest(app);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tools
