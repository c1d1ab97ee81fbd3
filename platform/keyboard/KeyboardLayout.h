#pragma once
// Which character each key types on a keyboard layout with no modifiers, by the Mac's virtual key
// codes (the codes the Parts and the stored shortcuts use), through xkbcommon.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

class KeyboardLayout {
public:
    // The configured layout: XKB_DEFAULT_LAYOUT (and _VARIANT), else the system's keyboard setting
    // (/etc/default/keyboard), else the US layout. Made once.
    static std::shared_ptr<const KeyboardLayout> current();
    // A named layout ("us", "de", "fr"; a variant such as "dvorak"); nullptr when xkbcommon has none.
    static std::shared_ptr<const KeyboardLayout> named(const std::string& layout, const std::string& variant = {});
    ~KeyboardLayout();

    const std::string& layout() const { return m_layout; }
    // The text the key types with no modifiers (dead keys and non-printing keys: none).
    std::optional<std::string> character(uint16_t macKeyCode) const;
    // The key that types `character` with no modifiers (ASCII letters compared in either case); none when
    // no key does.
    std::optional<uint16_t> keyCode(std::string_view character) const;

    struct Keymap;

private:
    KeyboardLayout() = default;
    std::string m_layout;
    std::unique_ptr<Keymap> m_keymap;
};

}  // namespace brisel
