#pragma once
// The languages text recognition can read: BCP-47 codes as callers name them, and the trained data
// file behind each. The table's order is fixed; it is also the order in which languages are tried
// together when a caller names none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vision {

struct RecognitionLanguage {
    std::string code;          // BCP-47, "en-US"
    std::string trainedData;   // the file's stem under the data folder, "eng"
};

// Every language the recogniser knows, installed or not, in the fixed order.
const std::vector<RecognitionLanguage>& recognitionLanguageTable();

// The folder holding the trained data: TESSDATA_PREFIX when set, else Debian's folder.
std::string trainedDataFolder();

// The codes of the table whose trained data is installed, in table order.
std::vector<std::string> supportedRecognitionLanguages();

// The trained data for a code: an exact match first, then by primary language ("de" or "de-AT" →
// "deu"), case-insensitively. None for a language the table lacks.
std::optional<std::string> trainedDataFor(std::string_view code);

}  // namespace vision
