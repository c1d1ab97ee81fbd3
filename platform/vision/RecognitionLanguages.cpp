#include "platform/vision/RecognitionLanguages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace vision {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string primary(std::string_view code) {
    const auto cut = code.find_first_of("-_");
    return lowered(code.substr(0, cut));
}

}  // namespace

const std::vector<RecognitionLanguage>& recognitionLanguageTable() {
    static const std::vector<RecognitionLanguage> table{
        {"en-US", "eng"},
        {"de-DE", "deu"},
    };
    return table;
}

std::string trainedDataFolder() {
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix)
        return prefix;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> supportedRecognitionLanguages() {
    std::vector<std::string> codes;
    const std::filesystem::path folder = trainedDataFolder();
    for (const auto& language : recognitionLanguageTable()) {
        std::error_code error;
        if (std::filesystem::is_regular_file(folder / (language.trainedData + ".traineddata"), error))
            codes.push_back(language.code);
    }
    return codes;
}

std::optional<std::string> trainedDataFor(std::string_view code) {
    const std::string wanted = lowered(code);
    for (const auto& language : recognitionLanguageTable())
        if (lowered(language.code) == wanted)
            return language.trainedData;
    const std::string head = primary(code);
    if (head.empty())
        return std::nullopt;
    for (const auto& language : recognitionLanguageTable())
        if (primary(language.code) == head)
            return language.trainedData;
    return std::nullopt;
}

}  // namespace vision
