#pragma once
#include "shared/model/KeptPasswords.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace brisel::testing {

// A fresh folder under the build's temporary space, removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Settings of the main app kept in a folder of the test's own for the life of the object.
class ScopedDefaults {
public:
    ScopedDefaults();
    ~ScopedDefaults();
    const std::filesystem::path& folder() const { return m_folder.path(); }

private:
    TemporaryFolder m_folder;
};

// A password store in memory, or one that refuses every write.
class MemoryPasswords final : public KeptPasswords::Store {
public:
    bool refuses = false;
    std::map<std::string, std::string> items;
    std::mutex mutex;
    void write(const std::string& service, const std::string& account, const std::string&, const std::string&,
               const std::string& password) override;
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    bool remove(const std::string& service, const std::string& account) override;
};

// The nine keys a config.json cannot do without.
std::string minimalConfigJSON(const std::string& extra = {});

void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);

}  // namespace brisel::testing
