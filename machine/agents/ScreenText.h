#pragma once
// Comparing, finding and diffing screen text. Pure functions on values: no state, any thread.
#include "machine/agents/ScreenTextLine.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::ScreenText {

// The display-level normal form for exact comparisons: lower case, white space runs as one space
// and trimmed, curly quotes and primes as straight ones, an ellipsis as three full stops.
std::string normalize(std::string_view text);

// The comparison key: the normal form's letters and digits (look-alike Cyrillic and Greek small
// letters as Latin ones), words separated by one space; everything else dropped.
std::string fold(std::string_view text);

// One character (UTF-8) in; its Latin look-alike, or the character unchanged.
std::string plainLetter(std::string_view character);

// The line's words, or, when it has none, its white-space-separated pieces with boxes estimated
// from their character positions.
std::vector<ScreenTextWord> wordBoxes(const ScreenTextLine& line);

// Scores one line against a query given as its normal form, its fold and the fold's words.
std::optional<ScreenTextMatch> match(const ScreenTextLine& line, int index, const std::string& normalizedQuery,
                                     const std::string& foldedQuery, const std::vector<std::string>& queryWords);

// A match made of words (their texts joined, their boxes united), or of the whole line without any.
ScreenTextMatch matchFromWords(const std::vector<ScreenTextWord>& words, const ScreenTextLine& line, int index,
                               int score);

// The first offset at which needle occurs in haystack, both sequences of characters.
std::optional<size_t> firstOccurrence(const std::vector<std::string>& needle, const std::vector<std::string>& haystack);

// Every line matching the query (whose box centre lies in `within`, when given), best first.
std::vector<ScreenTextMatch> find(std::string_view query, const std::vector<ScreenTextLine>& lines,
                                  const std::optional<ScreenRect>& within = std::nullopt);

// The lines that appeared and disappeared between two readings, counting only lines touching one
// of the regions (every line when there are none).
std::pair<std::vector<ScreenTextLine>, std::vector<ScreenTextLine>> changes(const std::vector<ScreenTextLine>& before,
                                                                            const std::vector<ScreenTextLine>& after,
                                                                            const std::vector<ScreenRect>& regions);

// The line nearest to a point within a radius: the closest box, then the smaller one, then the earlier.
std::optional<ScreenTextLine> nearestLine(const std::vector<ScreenTextLine>& lines, ScreenPoint point, double radius);

// The characters (grapheme clusters) of a UTF-8 text.
std::vector<std::string> characters(std::string_view text);

}  // namespace brisel::ScreenText
