#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brisel {

// Joins sentences with one space, or with nothing when the first preferred language (from LANGUAGE,
// LC_ALL, LC_MESSAGES or LANG) is Chinese or Japanese. Empty texts are dropped.
std::string joinSentences(const std::vector<std::string>& sentences);
std::string joinSentences(const std::vector<std::string>& sentences, const std::string& language);
std::string preferredLanguage();

// Removes the last character of `text` as a reader sees it (a whole grapheme cluster: a letter with
// its accents, an emoji sequence, a flag, CR LF) and returns it; an empty text gives an empty one.
// Text that is not UTF-8 loses its last byte.
std::string removeLastCharacter(std::string& text);

// The bytes every item under `folder` takes on disk (allocated blocks, not lengths); an item whose
// size can't be read counts 0, a folder that can't be listed gives 0. Blocking.
int64_t folderAllocatedSize(const std::filesystem::path& folder);

// "<home>/Library/Logs/Brisel", the home folder from the password database. Not created here.
std::filesystem::path logsFolder();

// Half the host's memory, at least 4 GiB and at most 16 GiB, within the machine limits, whole MiB.
uint64_t defaultMemorySize();
uint64_t defaultMemorySize(uint64_t physicalMemory, uint64_t minimum, uint64_t maximum);

}  // namespace brisel
