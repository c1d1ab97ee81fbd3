#pragma once
// Typed settings shared between the processes of one user: one settings file per domain under the
// user's config folder, re-read whenever it changed on disk, written whole and atomically under a
// file lock so that two processes setting different keys both keep their change. Values keep their
// type (data, string, bool, integer, date). An argument domain (pairs "-Key value" on the command
// line, such as -BriselLibraryRoot <folder>) answers before the file, as a string.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace defaults {

using Data = std::vector<uint8_t>;
using Date = std::chrono::system_clock::time_point;
using Value = std::variant<Data, std::string, bool, int64_t, Date>;

class Store {
public:
    // The store of `domain` ("com.dravik.Brisel") in `folder`; the file is "<folder>/<domain>.json".
    Store(std::filesystem::path folder, std::string domain);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The value of `key`: the argument domain first, then the file. A file that cannot be read or
    // parsed counts as empty.
    std::optional<Value> object(const std::string& key) const;
    // Each typed getter answers only when the stored value has that type.
    std::optional<Data> data(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<Date> date(const std::string& key) const;

    // Writes through at once (read, change, write under the domain's lock). A file that cannot be read
    // (damaged, too large) is first kept beside the new one as "<file>.damaged-<UTC time>", with a line
    // on standard error, and the change starts afresh. Throws brisel::FoundationError when the file
    // cannot be written or the damaged one cannot be moved aside.
    void set(const std::string& key, const Value& value);
    void remove(const std::string& key);
    // Every change is written when it is made; kept for callers that ask to flush. Always true.
    bool synchronize();

    const std::filesystem::path& file() const { return m_file; }

private:
    // The file's values, parsed again only when the file on disk changed (another inode after an
    // atomic write, another size or modification time).
    std::map<std::string, Value> load() const;
    std::filesystem::path m_file;
    std::string m_domain;
    struct Cache;
    std::unique_ptr<Cache> m_cache;
};

// The process's argument domain: every "-Name value" pair of the command line whose name starts with a
// letter. Call once from main; later calls replace the domain.
void setArguments(int argc, const char* const* argv);
void clearArguments();

// "<home>/.config/brisel/defaults", the home folder taken from the password database.
std::filesystem::path defaultFolder();
// Makes every store of this process use `folder` (tests); an empty path restores defaultFolder().
void setFolder(std::filesystem::path folder);
std::filesystem::path folder();

// The main app's domain, shared by the app, its machine processes and its helpers.
inline constexpr const char* mainAppDomain = "com.dravik.Brisel";
Store& mainAppDefaults();

}  // namespace defaults
