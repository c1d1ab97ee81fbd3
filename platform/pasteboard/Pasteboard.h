#pragma once
// The host's pasteboards as the clipboard code sees them: items of data by pasteboard type, and a
// change count that moves on every change. The general pasteboard is the X clipboard (through Qt);
// a named pasteboard lives in the user's private folder, so every process of the user shares it.
// When "BRISEL_PASTEBOARD" names one, it stands in for the general pasteboard (headless runs, tests).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pasteboard {

using Item = std::map<std::string, std::vector<uint8_t>>;  // pasteboard type → data

namespace Type {
constexpr std::string_view text = "public.utf8-plain-text";
constexpr std::string_view fileURL = "public.file-url";
constexpr std::string_view png = "public.png";
constexpr std::string_view html = "public.html";
// Password managers mark what they copy with it.
constexpr std::string_view concealed = "org.nspasteboard.ConcealedType";
}  // namespace Type

// The MIME type a pasteboard type travels as on the X clipboard, and back; none for a type with no
// counterpart. The concealed marker is the Linux password managers' hint "x-kde-passwordManagerHint"
// (whose value is "secret").
std::optional<std::string> mimeType(std::string_view type);
std::optional<std::string> pasteboardType(std::string_view mime);
constexpr std::string_view concealedMIME = "x-kde-passwordManagerHint";

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual int64_t changeCount() const = 0;
    virtual std::vector<Item> items() const = 0;
    // Replaces the contents; the change count moves on.
    virtual void setItems(std::vector<Item> items) = 0;

    bool holdsConcealed() const;
    // The first item's text, none without one.
    std::optional<std::string> text() const;
    // The paths of items with a "file://" URL.
    std::vector<std::string> filePaths() const;
    void setText(std::string_view text);
    void setFiles(const std::vector<std::string>& paths);
    // A digest of the contents, to tell across processes whether they changed.
    uint64_t stateStamp() const;
};

// Kept in memory, for one process.
class MemoryPasteboard final : public Pasteboard {
public:
    MemoryPasteboard();
    ~MemoryPasteboard() override;
    int64_t changeCount() const override;
    std::vector<Item> items() const override;
    void setItems(std::vector<Item> items) override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// "<private folder>/pasteboards/<name>": a binary property list of the change count and the items,
// replaced atomically under a lock, read by any process of the user. Names are 1 to 64 letters,
// digits, ".", "_" or "-", not beginning with ".". Unreadable contents read as an empty pasteboard.
class NamedPasteboard final : public Pasteboard {
public:
    // Throws std::invalid_argument for a name that isn't one.
    explicit NamedPasteboard(std::string name);
    NamedPasteboard(std::string name, std::string folder);  // a folder of the caller's (tests)
    static bool isName(std::string_view name);

    int64_t changeCount() const override;
    std::vector<Item> items() const override;
    void setItems(std::vector<Item> items) override;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The X clipboard through Qt's clipboard; main thread only, with a QGuiApplication running. Its
// change count moves on every change Qt reports and on every change made through it.
std::shared_ptr<Pasteboard> systemPasteboard();

// The named pasteboard of "BRISEL_PASTEBOARD" when that is set, else the system one.
std::shared_ptr<Pasteboard> generalPasteboard();

}  // namespace pasteboard
