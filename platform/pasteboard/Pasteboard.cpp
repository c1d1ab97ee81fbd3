#include "platform/pasteboard/Pasteboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "foundation/AtomicFile.h"
#include "foundation/PrivateFolder.h"
#include "foundation/PropertyList.h"

namespace pasteboard {

namespace {

struct Mapping {
    std::string_view type;
    std::string_view mime;
};
constexpr Mapping mappings[] = {
    {Type::text, "text/plain;charset=utf-8"},
    {Type::fileURL, "text/uri-list"},
    {Type::png, "image/png"},
    {Type::html, "text/html"},
    {Type::concealed, concealedMIME},
};

std::string fileURL(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::optional<std::string> pathOfURL(std::string_view url) {
    if (url.substr(0, 7) != "file://") return std::nullopt;
    url.remove_prefix(7);
    // "file://localhost/…" names this computer too.
    if (url.substr(0, 9) == "localhost") url.remove_prefix(9);
    if (url.empty() || url.front() != '/') return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string path;
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            path += url[i];
            continue;
        }
        if (i + 2 >= url.size()) return std::nullopt;
        int high = digit(url[i + 1]), low = digit(url[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        path += char(high * 16 + low);
        i += 2;
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::string> mimeType(std::string_view type) {
    for (const auto& mapping : mappings)
        if (mapping.type == type) return std::string(mapping.mime);
    return std::nullopt;
}

std::optional<std::string> pasteboardType(std::string_view mime) {
    if (mime == "text/plain" || mime == "UTF8_STRING" || mime == "text/plain;charset=UTF-8") return std::string(Type::text);
    for (const auto& mapping : mappings)
        if (mapping.mime == mime) return std::string(mapping.type);
    return std::nullopt;
}

bool Pasteboard::holdsConcealed() const {
    for (const auto& item : items())
        if (item.count(std::string(Type::concealed))) return true;
    return false;
}

std::optional<std::string> Pasteboard::text() const {
    for (const auto& item : items())
        if (auto found = item.find(std::string(Type::text)); found != item.end())
            return std::string(found->second.begin(), found->second.end());
    return std::nullopt;
}

std::vector<std::string> Pasteboard::filePaths() const {
    std::vector<std::string> paths;
    for (const auto& item : items()) {
        auto found = item.find(std::string(Type::fileURL));
        if (found == item.end()) continue;
        if (auto path = pathOfURL(std::string_view(reinterpret_cast<const char*>(found->second.data()), found->second.size())))
            paths.push_back(*path);
    }
    return paths;
}

void Pasteboard::setText(std::string_view text) {
    Item item;
    item[std::string(Type::text)] = std::vector<uint8_t>(text.begin(), text.end());
    setItems({std::move(item)});
}

void Pasteboard::setFiles(const std::vector<std::string>& paths) {
    std::vector<Item> list;
    for (const auto& path : paths) {
        std::string url = fileURL(path);
        Item item;
        item[std::string(Type::fileURL)] = std::vector<uint8_t>(url.begin(), url.end());
        list.push_back(std::move(item));
    }
    setItems(std::move(list));
}

uint64_t Pasteboard::stateStamp() const {
    // FNV-1a over every type and its data, with their sizes so that no two contents run together.
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            hash ^= data[i];
            hash *= 1099511628211ull;
        }
    };
    for (const auto& item : items()) {
        for (const auto& [type, data] : item) {
            uint64_t sizes[2] = {type.size(), data.size()};
            mix(reinterpret_cast<const uint8_t*>(sizes), sizeof sizes);
            mix(reinterpret_cast<const uint8_t*>(type.data()), type.size());
            mix(data.data(), data.size());
        }
        static const uint8_t end = 0xFF;
        mix(&end, 1);
    }
    return hash;
}

struct MemoryPasteboard::State {
    std::mutex lock;
    int64_t changeCount = 0;
    std::vector<Item> items;
};

MemoryPasteboard::MemoryPasteboard() : m_state(std::make_unique<State>()) {}
MemoryPasteboard::~MemoryPasteboard() = default;

int64_t MemoryPasteboard::changeCount() const {
    std::lock_guard guard(m_state->lock);
    return m_state->changeCount;
}

std::vector<Item> MemoryPasteboard::items() const {
    std::lock_guard guard(m_state->lock);
    return m_state->items;
}

void MemoryPasteboard::setItems(std::vector<Item> items) {
    std::lock_guard guard(m_state->lock);
    m_state->items = std::move(items);
    ++m_state->changeCount;
}

// Named pasteboards.

namespace {

constexpr size_t largestNamed = 80u << 20;

struct Stored {
    int64_t changeCount = 0;
    std::vector<Item> items;
};

Stored readStored(const std::string& path) {
    Stored stored;
    try {
        auto root = brisel::PropertyList::readFile(path, largestNamed);
        if (auto count = root.find("changeCount"); count && count->is(brisel::PropertyList::Kind::integer))
            stored.changeCount = count->integer();
        auto items = root.find("items");
        if (!items || !items->is(brisel::PropertyList::Kind::array)) return stored;
        for (const auto& entry : items->array()) {
            if (!entry.is(brisel::PropertyList::Kind::dictionary)) continue;
            Item item;
            for (const auto& [type, data] : entry.dictionary())
                if (data.is(brisel::PropertyList::Kind::data)) item[type] = data.data().bytes;
            stored.items.push_back(std::move(item));
        }
    } catch (const std::exception&) {
        // Missing or damaged: an empty pasteboard, whose next change starts over.
    }
    return stored;
}

// Holds the pasteboard's lock file while it lives.
class FileLock {
public:
    explicit FileLock(const std::string& path) : m_descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (m_descriptor >= 0)
            while (::flock(m_descriptor, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        if (m_descriptor >= 0) ::close(m_descriptor);
    }

private:
    int m_descriptor;
};

}  // namespace

bool NamedPasteboard::isName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

NamedPasteboard::NamedPasteboard(std::string name) : NamedPasteboard(name, (brisel::privateFolder() / "pasteboards").string()) {}

NamedPasteboard::NamedPasteboard(std::string name, std::string folder) {
    if (!isName(name)) throw std::invalid_argument("not a pasteboard name: " + name);
    brisel::preparePrivateDirectory(folder);
    m_path = (std::filesystem::path(folder) / name).string();
}

int64_t NamedPasteboard::changeCount() const { return readStored(m_path).changeCount; }

std::vector<Item> NamedPasteboard::items() const { return readStored(m_path).items; }

void NamedPasteboard::setItems(std::vector<Item> items) {
    FileLock lock(m_path + ".lock");
    Stored stored = readStored(m_path);
    brisel::PropertyList::Array list;
    for (const auto& item : items) {
        brisel::PropertyList::Dictionary entry;
        for (const auto& [type, data] : item) entry.emplace(type, brisel::PropertyList::Data{data});
        list.emplace_back(std::move(entry));
    }
    brisel::PropertyList root;
    root["changeCount"] = brisel::PropertyList(stored.changeCount + 1);
    root["items"] = brisel::PropertyList(std::move(list));
    auto bytes = root.encode();
    brisel::writeFileAtomically(m_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
}

std::shared_ptr<Pasteboard> generalPasteboard() {
    const char* name = std::getenv("BRISEL_PASTEBOARD");
    if (name && *name) {
        if (!NamedPasteboard::isName(name))
            throw std::invalid_argument(std::string("BRISEL_PASTEBOARD should name a pasteboard (letters, digits, \".\", \"_\" "
                                                    "or \"-\", up to 64): ") + name);
        return std::make_shared<NamedPasteboard>(name);
    }
    return systemPasteboard();
}

}  // namespace pasteboard
