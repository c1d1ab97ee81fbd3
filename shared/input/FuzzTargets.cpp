#include "shared/input/FuzzTargets.h"

#include "foundation/FoundationError.h"
#include "platform/keyboard/KeyboardLayout.h"
#include "shared/input/KeyLayout.h"
#include "shared/input/ShortcutMapping.h"
#include "shared/input/ShortcutSettings.h"

#include <exception>

#include <string_view>

namespace brisel {

void fuzzChordText(std::span<const uint8_t> input) {
    static auto layout = KeyboardLayout::named("us");
    if (!layout) return;
    (void)KeyLayout::chord({reinterpret_cast<const char*>(input.data()), input.size()}, *layout);
}

void fuzzShortcutList(std::span<const uint8_t> input) {
    try {
        auto list = decodeShortcutList({reinterpret_cast<const char*>(input.data()), input.size()});
        // What was read must write back and read the same.
        if (!(decodeShortcutList(encodeShortcutList(list)) == list)) __builtin_trap();
    } catch (const FoundationError&) {
    }
}

void fuzzShortcutSettings(std::span<const uint8_t> input) {
    ShortcutSettings settings;
    try {
        settings = ShortcutSettings::decode({reinterpret_cast<const char*>(input.data()), input.size()});
    } catch (const std::exception&) {
        return;  // read as the defaults
    }
    if (!(ShortcutSettings::decode(settings.encode()) == settings)) __builtin_trap();
    auto list = ShortcutList::fromSettings(ShortcutGuest::windows, settings);
    (void)list.settings(settings.mappings);
}

}  // namespace brisel
