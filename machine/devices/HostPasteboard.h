#pragma once
// The host's general pasteboard as the clipboard links see it: a change count that moves on every
// change, and the items with their data by pasteboard type. The platform's pasteboard stands behind
// it in the machine process; tests use the in-memory one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "machine/devices/GuestClipboard.h"

namespace brisel {

// The pasteboard types the links read and write.
namespace PasteboardType {
constexpr std::string_view text = "public.utf8-plain-text";
constexpr std::string_view fileURL = "public.file-url";
}  // namespace PasteboardType

// "org.nspasteboard.ConcealedType": password managers mark what they copy with it, and such an item
// stays on the host.
const std::string& concealedPasteboardType();

class HostPasteboard {
public:
    virtual ~HostPasteboard() = default;
    // Any thread.
    virtual int64_t changeCount() const = 0;
    virtual std::vector<GuestClipboard::Item> items() const = 0;
    // Replaces the contents; the change count moves on.
    virtual void setItems(std::vector<GuestClipboard::Item> items) = 0;

    bool holdsConcealed() const;
    // The first item's text, none without one.
    std::optional<std::string> text() const;
    // The file paths of items with a "file://" URL.
    std::vector<std::string> filePaths() const;
    void setText(std::string_view text);
    void setFiles(const std::vector<std::string>& paths);
    // A digest of the contents, to tell across processes whether they changed.
    uint64_t stateStamp() const;
};

class MemoryPasteboard final : public HostPasteboard {
public:
    int64_t changeCount() const override;
    std::vector<GuestClipboard::Item> items() const override;
    void setItems(std::vector<GuestClipboard::Item> items) override;

private:
    mutable std::mutex m_lock;
    int64_t m_changeCount = 0;
    std::vector<GuestClipboard::Item> m_items;
};

}  // namespace brisel
