#include "shared/model/SmallFunctions.h"

#include "platform/virtualization/MemoryLimits.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdlib>

namespace brisel {

std::string preferredLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string text = value;
        text = text.substr(0, text.find(':'));  // LANGUAGE lists several
        if (text == "C" || text == "POSIX") continue;
        return text;
    }
    return "en";
}

std::string joinSentences(const std::vector<std::string>& sentences, const std::string& language) {
    const bool noSpaces = language.rfind("zh", 0) == 0 || language.rfind("ja", 0) == 0;
    std::string text;
    bool first = true;
    for (const auto& sentence : sentences) {
        if (sentence.empty()) continue;
        if (!first && !noSpaces) text += ' ';
        text += sentence;
        first = false;
    }
    return text;
}

std::string joinSentences(const std::vector<std::string>& sentences) {
    return joinSentences(sentences, preferredLanguage());
}

std::filesystem::path logsFolder() {
    const passwd* entry = ::getpwuid(::getuid());
    std::filesystem::path home = entry && entry->pw_dir ? entry->pw_dir : "/tmp";
    return home / "Library" / "Logs" / "Brisel";
}

uint64_t defaultMemorySize(uint64_t physical, uint64_t minimum, uint64_t maximum) {
    constexpr uint64_t gib = uint64_t(1) << 30;
    uint64_t size = std::min(physical / 2, 16 * gib);
    if (physical <= 8 * gib + 1) size = 4 * gib;
    size = std::max(size, minimum);
    size = std::min(size, maximum);
    return size & ~uint64_t(0xFFFFF);
}

uint64_t defaultMemorySize() {
    return defaultMemorySize(virtualization::physicalMemory(), virtualization::minimumAllowedMemorySize,
                             virtualization::maximumAllowedMemorySize());
}

std::string removeLastCharacter(std::string& text) {
    if (text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    size_t start = text.size() - 1;
    if (U_SUCCESS(status)) {
        characters->setText(utext, status);
        // Offsets of a UTF-8 UText are byte offsets into the text.
        const int32_t previous = U_SUCCESS(status) ? characters->preceding(int32_t(text.size())) : icu::BreakIterator::DONE;
        if (previous != icu::BreakIterator::DONE) start = size_t(previous);
    }
    utext_close(utext);
    std::string removed = text.substr(start);
    text.erase(start);
    return removed;
}

int64_t folderAllocatedSize(const std::filesystem::path& folder) {
    int64_t total = 0;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, error);
    for (std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) total += static_cast<int64_t>(info.st_blocks) * 512;
    }
    return total;
}

}  // namespace brisel
