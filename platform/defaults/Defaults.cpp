#include "platform/defaults/Defaults.h"

#include "foundation/AtomicFile.h"
#include "foundation/Base64.h"
#include "foundation/FoundationError.h"
#include "foundation/ISO8601.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace defaults {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex g_mutex;
std::map<std::string, std::string> g_arguments;
fs::path g_folder;

// Each value is stored as {"<type>": value} so that a data value never reads back as a string.
json encodeValue(const Value& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Data>) return {{"data", brisel::base64Encode(std::span<const uint8_t>(v))}};
            else if constexpr (std::is_same_v<T, std::string>) return {{"string", v}};
            else if constexpr (std::is_same_v<T, bool>) return {{"bool", v}};
            else if constexpr (std::is_same_v<T, int64_t>) return {{"integer", v}};
            else return {{"date", brisel::formatISO8601(v, brisel::ISO8601Fraction::milliseconds)}};
        },
        value);
}

std::optional<Value> decodeValue(const json& entry) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    const std::string type = entry.begin().key();
    const json& value = entry.begin().value();
    try {
        if (type == "data" && value.is_string()) return Value(brisel::base64Decode(value.get<std::string>()));
        if (type == "string" && value.is_string()) return Value(value.get<std::string>());
        if (type == "bool" && value.is_boolean()) return Value(value.get<bool>());
        if (type == "integer" && value.is_number_integer()) {
            if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
            return Value(value.get<int64_t>());
        }
        if (type == "date" && value.is_string()) {
            if (auto date = brisel::parseISO8601(value.get<std::string>())) return Value(*date);
        }
    } catch (const brisel::FoundationError&) {
    }
    return std::nullopt;
}

// An exclusive lock on "<file>.lock" for one read-modify-write.
class FileLock {
public:
    explicit FileLock(const fs::path& file) {
        fs::path path = file;
        path += ".lock";
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) throw brisel::FoundationError::system("open the settings lock", path, errno);
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int code = errno;
                ::close(m_fd);
                throw brisel::FoundationError::system("lock the settings", path, code);
            }
        }
    }
    ~FileLock() { ::close(m_fd); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

constexpr size_t fileLimit = 16u << 20;

// The file's object; an empty one when there is no file, nullopt when there is one that cannot be
// read as an object (damaged, too large, nested too deeply).
std::optional<json> readFile(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) return json::object();
    try {
        json value = brisel::parseJSON(brisel::readFileContents(file, fileLimit), file.string());
        if (value.is_object()) return value;
    } catch (const brisel::FoundationError&) {
    }
    return std::nullopt;
}

// For reading: a damaged file counts as empty.
json readObject(const fs::path& file) { return readFile(file).value_or(json::object()); }

// For a change: a damaged file is moved aside ("<file>.damaged-<UTC time>"), never written over, so
// that what it held can still be recovered by hand; the change then starts from an empty object.
json readObjectForChange(const fs::path& file) {
    if (auto object = readFile(file)) return std::move(*object);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    fs::path kept = file;
    kept += std::string(".damaged-") + stamp;
    for (int n = 2; fs::exists(fs::symlink_status(kept)); ++n) {
        kept = file;
        kept += std::string(".damaged-") + stamp + "-" + std::to_string(n);
    }
    std::error_code error;
    fs::rename(file, kept, error);
    // The change must not go on over the damaged file.
    if (error) throw brisel::FoundationError::system("keep the damaged settings file", file, error.value());
    std::fprintf(stderr, "defaults: the settings file %s could not be read; it was kept as %s and a new one begun\n",
                 file.c_str(), kept.c_str());
    return json::object();
}

}  // namespace

struct Store::Cache {
    std::mutex mutex;
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    std::map<std::string, Value> values;
};

Store::Store(fs::path folder, std::string domain)
    : m_file(folder / (domain + ".json")), m_domain(std::move(domain)), m_cache(std::make_unique<Cache>()) {}

Store::~Store() = default;

std::map<std::string, Value> Store::load() const {
    struct stat info {};
    bool exists = ::stat(m_file.c_str(), &info) == 0;
    std::lock_guard lock(m_cache->mutex);
    if (!exists) {
        m_cache->valid = false;
        return {};
    }
    if (m_cache->valid && m_cache->device == info.st_dev && m_cache->inode == info.st_ino &&
        m_cache->size == info.st_size && m_cache->modified.tv_sec == info.st_mtim.tv_sec &&
        m_cache->modified.tv_nsec == info.st_mtim.tv_nsec)
        return m_cache->values;
    std::map<std::string, Value> values;
    json object = readObject(m_file);
    for (const auto& [key, entry] : object.items()) {
        if (auto value = decodeValue(entry)) values.emplace(key, std::move(*value));
    }
    m_cache->valid = true;
    m_cache->device = info.st_dev;
    m_cache->inode = info.st_ino;
    m_cache->size = info.st_size;
    m_cache->modified = info.st_mtim;
    m_cache->values = values;
    return values;
}

std::optional<Value> Store::object(const std::string& key) const {
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_arguments.find(key); it != g_arguments.end()) return Value(it->second);
    }
    std::map<std::string, Value> values = load();
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

template <class T>
static std::optional<T> typed(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    if (const T* v = std::get_if<T>(&*value)) return *v;
    return std::nullopt;
}

std::optional<Data> Store::data(const std::string& key) const { return typed<Data>(object(key)); }
std::optional<std::string> Store::string(const std::string& key) const { return typed<std::string>(object(key)); }
std::optional<bool> Store::boolean(const std::string& key) const { return typed<bool>(object(key)); }
std::optional<int64_t> Store::integer(const std::string& key) const { return typed<int64_t>(object(key)); }
std::optional<Date> Store::date(const std::string& key) const { return typed<Date>(object(key)); }

void Store::set(const std::string& key, const Value& value) {
    std::error_code error;
    fs::create_directories(m_file.parent_path(), error);
    FileLock lock(m_file);
    brisel::sweepStaleTemporaries(m_file.parent_path());
    json object = readObjectForChange(m_file);
    object[key] = encodeValue(value);
    brisel::writeJSONFile(m_file, object, 0600);
}

void Store::remove(const std::string& key) {
    std::error_code error;
    if (!fs::exists(m_file, error)) return;
    FileLock lock(m_file);
    json object = readObjectForChange(m_file);
    if (object.erase(key) == 0) return;
    brisel::writeJSONFile(m_file, object, 0600);
}

bool Store::synchronize() { return true; }

void setArguments(int argc, const char* const* argv) {
    std::map<std::string, std::string> arguments;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view name = argv[i];
        if (name.size() < 2 || name[0] != '-' || !std::isalpha(static_cast<unsigned char>(name[1]))) continue;
        arguments[std::string(name.substr(1))] = argv[i + 1];
        ++i;
    }
    std::lock_guard lock(g_mutex);
    g_arguments = std::move(arguments);
}

void clearArguments() {
    std::lock_guard lock(g_mutex);
    g_arguments.clear();
}

fs::path defaultFolder() {
    const char* home = nullptr;
    if (const passwd* entry = ::getpwuid(::getuid())) home = entry->pw_dir;
    fs::path base = home ? fs::path(home) : fs::path("/tmp");
    return base / ".config" / "brisel" / "defaults";
}

void setFolder(fs::path folder) {
    std::lock_guard lock(g_mutex);
    g_folder = std::move(folder);
}

fs::path folder() {
    std::lock_guard lock(g_mutex);
    return g_folder.empty() ? defaultFolder() : g_folder;
}

Store& mainAppDefaults() {
    // One store per folder, so that tests that move the folder get a store of the new folder.
    static std::mutex mutex;
    static std::map<fs::path, std::unique_ptr<Store>> stores;
    fs::path where = folder();
    std::lock_guard lock(mutex);
    auto& store = stores[where];
    if (!store) store = std::make_unique<Store>(where, mainAppDomain);
    return *store;
}

}  // namespace defaults
