#include "shared/link/LinkText.h"

#include "foundation/Base64.h"
#include "foundation/FoundationError.h"
#include "shared/model/SmallFunctions.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>

namespace brisel {

std::string joinedSentences(const std::vector<std::string>& sentences) {
    return joinSentences(sentences);
}

std::optional<std::string> appsOnMacUnavailableText(std::string_view reason, const std::string& machineName,
                                                    bool isLinux) {
    if (isLinux) {
        if (reason == "notRunning") return "Start Linux to run its apps on the Mac.";
        if (reason == "noTools") return "Brisel Tools in Linux aren't connected yet. They connect a moment after Linux starts.";
        if (reason == "toolsTooOld")
            return "Brisel Tools in Linux are too old to run Linux apps on the Mac. Update them with " + machineName +
                   " › Reinstall Brisel Tools.";
        if (reason == "portsFailed" || reason == "signInAgain")
            return "Restart Linux, or sign out and in again, to run its apps on the Mac.";
        if (reason == "screenTooBig")
            return "This screen has more pixels than Linux's display can have. Move the VM's window to another screen "
                   "to run Linux apps on the Mac.";
        if (reason == "desktopUnsupported") return "Linux apps run on the Mac only in GNOME.";
        if (reason == "extensionsOff") return "Turn GNOME's extensions on to run Linux apps on the Mac.";
        if (reason == "agentFailed") return "GNOME couldn't run Brisel Tools' part for its apps.";
        return std::nullopt;
    }
    if (reason == "notRunning") return "Start Windows to run its apps on the Mac.";
    if (reason == "noTools") return "Brisel Tools in Windows aren't connected yet. They start once you sign in.";
    if (reason == "toolsTooOld")
        return "Brisel Tools in Windows are too old to run Windows apps on the Mac. Update them with " + machineName +
               " › Reinstall Brisel Tools.";
    if (reason == "portsFailed") return "Restart Windows to run its apps on the Mac.";
    if (reason == "screenTooBig")
        return "This screen has more pixels than Windows' display can have. Move the VM's window to another screen to "
               "run Windows apps on the Mac.";
    return std::nullopt;
}

namespace MachineLink {

std::optional<std::string> launchFlagsText(bool recovery, bool byAgent, bool inBackground) {
    std::string text;
    auto add = [&](bool set, const char* word) {
        if (!set) return;
        if (!text.empty()) text += ' ';
        text += word;
    };
    add(recovery, "--recovery");
    add(byAgent, "--by-agent");
    add(inBackground, "--in-background");
    if (text.empty()) return std::nullopt;
    return text;
}

namespace {

// The index of the argument after the first `flag`, or nullopt when the flag is missing or last.
std::optional<size_t> afterFlag(const std::vector<std::string>& arguments, std::string_view flag) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != flag) continue;
        if (i + 1 >= arguments.size()) return std::nullopt;
        return i + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<UUID> terminalTabArgument(const std::vector<std::string>& arguments) {
    auto index = afterFlag(arguments, "--terminal-tab");
    if (!index) return std::nullopt;
    return UUID::parse(arguments[*index]);
}

std::optional<MachineFolders> machineArguments(const std::vector<std::string>& arguments) {
    auto machine = afterFlag(arguments, "--machine");
    auto base = afterFlag(arguments, "--base");
    if (!machine || !base) return std::nullopt;
    return MachineFolders{arguments[*machine], arguments[*base]};
}

std::optional<OpenSettingsArgument> openSettingsArgument(const std::vector<std::string>& arguments) {
    auto index = afterFlag(arguments, "--open-settings");
    if (!index) return std::nullopt;
    auto machine = UUID::parse(arguments[*index]);
    if (!machine) return std::nullopt;
    OpenSettingsArgument result{*machine, std::nullopt};
    if (*index + 1 < arguments.size() && !arguments[*index + 1].starts_with("-")) result.pane = arguments[*index + 1];
    return result;
}

namespace {

// A whole piece as a number, as the platform's text-to-number reading takes it: an optional sign, then
// a decimal or hexadecimal number, "inf", "infinity" or "nan"; no spaces.
std::optional<double> number(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    bool negative = false;
    if (piece.front() == '+' || piece.front() == '-') {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty() || piece.front() == '+' || piece.front() == '-') return std::nullopt;
    double value = 0;
    std::chars_format format = std::chars_format::general;
    if (piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
        piece.remove_prefix(2);
        format = std::chars_format::hex;
    }
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, format);
    if (error == std::errc::result_out_of_range) {
        value = HUGE_VAL;  // too large a number is infinite, too small is 0 or infinite: neither is a place
    } else if (error != std::errc() || end != piece.data() + piece.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

std::optional<Point> parsePoint(std::string_view text) {
    std::vector<double> numbers;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = text.substr(start, comma - start);
        if (!piece.empty())
            if (auto value = number(piece)) numbers.push_back(*value);
        if (numbers.size() > 2) return std::nullopt;
        start = comma + 1;
    }
    if (numbers.size() != 2 || !std::isfinite(numbers[0]) || !std::isfinite(numbers[1])) return std::nullopt;
    return Point{numbers[0], numbers[1]};
}

namespace {

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::optional<std::string> decodeMessageText(std::string_view base64) {
    std::vector<uint8_t> bytes;
    try {
        bytes = base64Decode(base64);
    } catch (const FoundationError&) {
        return std::nullopt;
    }
    // Strict UTF-8: malformed bytes are an error, not a replacement character.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    if (bytes.size() > size_t(INT32_MAX / 2)) return std::nullopt;
    u_strFromUTF8(nullptr, 0, &length, reinterpret_cast<const char*>(bytes.data()), int32_t(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string wide(size_t(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), length, nullptr, reinterpret_cast<const char*>(bytes.data()), int32_t(bytes.size()),
                  &status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString text(false, wide.data(), length);

    icu::UnicodeString joined;
    int32_t index = 0;
    while (index <= text.length()) {
        int32_t end = index;
        while (end < text.length() && !isLineBreak(text.char32At(end))) end = text.moveIndex32(end, 1);
        int32_t first = index, last = end;
        while (first < last && (text[first] == u' ' || text[first] == u'\t')) ++first;
        while (last > first && (text[last - 1] == u' ' || text[last - 1] == u'\t')) --last;
        if (last > first) {
            if (!joined.isEmpty()) joined.append(u' ');
            joined.append(text, first, last - first);
        }
        if (end >= text.length()) break;
        index = text.moveIndex32(end, 1);
    }
    if (joined.isEmpty() || joined == icu::UnicodeString(u"-")) return std::nullopt;

    // At most 500 characters as a person counts them (grapheme clusters).
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) {
        characters->setText(joined);
        int32_t boundary = characters->first();
        for (int count = 0; count < 500 && boundary != icu::BreakIterator::DONE; ++count) boundary = characters->next();
        if (boundary != icu::BreakIterator::DONE && boundary < joined.length()) joined.truncate(boundary);
    }
    std::string result;
    joined.toUTF8String(result);
    return result;
}

}  // namespace MachineLink

}  // namespace brisel
