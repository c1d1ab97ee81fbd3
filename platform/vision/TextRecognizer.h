#pragma once
// Text recognition on a picture: one observation per recognised line, with its words and symbols.
// Boxes are normalised to the picture (0…1) with the origin at the bottom-left corner, as the screen
// readers above expect of the recogniser; callers turn them into pixels themselves.
//
// Engines are expensive to start (hundreds of milliseconds to load the trained data), so a process
// keeps a warm pool: one engine per worker that recognises at the same time, per language set, and
// reused by the next request. Each engine runs on the caller's thread only: recognition never starts
// threads of its own, so workers that read tiles side by side do not oversubscribe the cores.
#include "platform/graphics/Image.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vision {

struct NormalizedRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const NormalizedRect&) const = default;
};

struct RecognizedSymbol {
    std::string text;        // one character (UTF-8)
    size_t offset = 0;       // its byte offset in the line's string
    NormalizedRect box;
    float confidence = 0;    // 0…1
};

struct RecognizedWord {
    std::string text;
    size_t offset = 0;       // byte offset in the line's string
    NormalizedRect box;
    float confidence = 0;
};

// One recognised line: its top candidate's string and confidence, and where each part of it stands.
struct RecognizedText {
    std::string string;      // the words joined by one space
    float confidence = 0;    // 0…1
    NormalizedRect box;
    std::vector<RecognizedWord> words;
    std::vector<RecognizedSymbol> symbols;

    // The box of a byte range of `string`: the union of the boxes of the symbols inside it. None
    // when the range falls outside the string or holds no symbol (only spaces).
    std::optional<NormalizedRect> boxFor(size_t offset, size_t length) const;
};

struct TextRecognitionRequest {
    // BCP-47 codes; empty means every installed language of the table, in its order.
    std::vector<std::string> languages;
};

// The whole picture's lines in the engine's reading order; none (not an error) for a blank picture.
// Failures (no trained data for the languages, an empty picture, an engine that cannot start) give
// std::nullopt.
std::optional<std::vector<RecognizedText>> recognizeText(const graphics::Image& image,
                                                         const TextRecognitionRequest& request);

// Loads an engine for the languages into the pool ahead of the first request.
bool warmUpRecognizer(const std::vector<std::string>& languages);

// Engines the pool holds idle, for the tests of its reuse.
size_t idleRecognizerEngines();

}  // namespace vision
