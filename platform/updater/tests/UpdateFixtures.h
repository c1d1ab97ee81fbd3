#pragma once
// What update tests need: a signing key made by the openssl command (as the release build would
// sign), tar archives of chosen entries, and a feed naming one archive.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace updater::fixtures {

std::vector<uint8_t> readBytes(const std::filesystem::path& file);

class Signer {
public:
    explicit Signer(std::filesystem::path folder);
    std::vector<uint8_t> sign(const std::filesystem::path& file);
    std::vector<uint8_t> publicKey;

private:
    std::string key() const;
    std::filesystem::path m_folder;
};

// A tar archive of (name, kind, content or link target) entries.
std::vector<uint8_t> tarOf(const std::vector<std::tuple<std::string, mode_t, std::string>>& entries);
// A bundle "Brisel.app" whose executable is a shell script with `body`.
std::vector<uint8_t> appArchive(const std::string& body);
// A feed of one update.
std::string feedOf(const std::string& version, int64_t build, const std::string& url, size_t length,
                   const std::vector<uint8_t>& signature);

}  // namespace updater::fixtures
