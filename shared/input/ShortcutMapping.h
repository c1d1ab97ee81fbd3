#pragma once
// One Mac shortcut and the guest keys it sends, and the built-in lists.
#include "foundation/UUID.h"
#include "shared/input/KeyChord.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct ShortcutMapping {
    UUID id;
    KeyChord mac;    // pressed on the Mac
    KeyChord guest;  // what the guest receives instead
    std::string otherKeys;  // as in KeyChord
    friend bool operator==(const ShortcutMapping& a, const ShortcutMapping& b) {
        return a.id == b.id && a.mac == b.mac && a.guest == b.guest;
    }

    // Same (mac, guest) pairs in the same order; ids are not compared.
    static bool sameMappings(const std::vector<ShortcutMapping>& a, const std::vector<ShortcutMapping>& b);
    // ⌘ plus A, C, V, X, Z, S, F, N, O, P, T, W, L, B, I, U, K, G, =, - and 0 to Ctrl plus the same key,
    // with ⌘⇧Z to Ctrl+Y as the sixth (22), for every guest that is not Linux; made once, fixed ids.
    static const std::vector<ShortcutMapping>& windowsDefaults();
    // The same 21 without ⌘⇧Z, for Linux guests.
    static const std::vector<ShortcutMapping>& linuxDefaults();

    std::string encode() const;
    static ShortcutMapping decode(std::string_view json);
};

// The "shortcuts" array of config.json, read so that nothing is lost: an element that does not decode
// is kept as it was and written back unchanged.
struct StoredShortcut {
    std::optional<ShortcutMapping> mapping;
    std::string json;  // the element's own text when it does not decode
    friend bool operator==(const StoredShortcut&, const StoredShortcut&) = default;
};
// `json` must be an array (FoundationError otherwise).
std::vector<StoredShortcut> decodeShortcutList(std::string_view json);
std::string encodeShortcutList(const std::vector<StoredShortcut>& list);

}  // namespace brisel
