#include "shared/model/tests/TestSupport.h"

#include "platform/defaults/Defaults.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace brisel::testing {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "brisel-model-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code error;
    fs::remove_all(m_path, error);
}

ScopedDefaults::ScopedDefaults() { defaults::setFolder(m_folder.path()); }
ScopedDefaults::~ScopedDefaults() { defaults::setFolder({}); }

void MemoryPasswords::write(const std::string& service, const std::string& account, const std::string&,
                            const std::string&, const std::string& password) {
    std::lock_guard lock(mutex);
    if (refuses) throw std::runtime_error("The keychain said no.");
    items[service + "/" + account] = password;
}

std::optional<std::string> MemoryPasswords::read(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex);
    auto it = items.find(service + "/" + account);
    if (it == items.end()) return std::nullopt;
    return it->second;
}

bool MemoryPasswords::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex);
    return items.erase(service + "/" + account) > 0;
}

std::string minimalConfigJSON(const std::string& extra) {
    std::string text = R"({
  "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
  "name": "Dev box",
  "baseBuild": "25A100",
  "cpuCount": 4,
  "memorySize": 8589934592,
  "macAddress": "5a:94:ef:e4:0c:ee",
  "account": {"name": "ann", "fullName": "Ann", "password": ""},
  "isProvisioned": false,
  "createdAt": "2026-01-02T03:04:05.678Z")";
    if (!extra.empty()) text += ",\n" + extra;
    return text + "\n}\n";
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace brisel::testing
