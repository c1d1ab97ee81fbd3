#include "machine/agents/ScreenText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>

namespace brisel::ScreenText {
namespace {

// The first code point of a UTF-8 character; -1 for none.
UChar32 firstCodePoint(std::string_view character) {
    if (character.empty())
        return -1;
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), i, static_cast<int32_t>(character.size()), c);
    return c;
}

bool isSingle(std::string_view character, UChar32 c) {
    int32_t length = U8_LENGTH(c);
    return firstCodePoint(character) == c && static_cast<size_t>(length) == character.size();
}

bool isWhiteSpace(std::string_view character) {
    const UChar32 c = firstCodePoint(character);
    return c >= 0 && u_isUWhiteSpace(c);
}

bool isLetterOrNumber(std::string_view character) {
    const UChar32 c = firstCodePoint(character);
    if (c < 0)
        return false;
    switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

std::string utf8(UChar32 c) {
    std::string out;
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

std::vector<std::string> splitAtWhiteSpace(const std::vector<std::string>& chars,
                                           std::vector<size_t>* starts = nullptr) {
    std::vector<std::string> pieces;
    std::string current;
    size_t start = 0;
    for (size_t i = 0; i <= chars.size(); ++i) {
        if (i == chars.size() || isWhiteSpace(chars[i])) {
            if (!current.empty()) {
                pieces.push_back(std::move(current));
                if (starts)
                    starts->push_back(start);
            }
            current.clear();
            continue;
        }
        if (current.empty())
            start = i;
        current += chars[i];
    }
    return pieces;
}

std::vector<std::string> splitAtSpaces(const std::string& folded) {
    std::vector<std::string> pieces;
    size_t from = 0;
    while (from <= folded.size()) {
        const size_t space = folded.find(' ', from);
        const size_t end = space == std::string::npos ? folded.size() : space;
        if (end > from)
            pieces.push_back(folded.substr(from, end - from));
        if (space == std::string::npos)
            break;
        from = space + 1;
    }
    return pieces;
}

}  // namespace

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty())
        return out;
    const icu::UnicodeString string = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // No break data: one code point a character.
        for (int32_t i = 0; i < string.length(); i = string.moveIndex32(i, 1)) {
            std::string piece;
            string.tempSubStringBetween(i, string.moveIndex32(i, 1)).toUTF8String(piece);
            out.push_back(std::move(piece));
        }
        return out;
    }
    breaks->setText(string);
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        std::string piece;
        string.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

std::string normalize(std::string_view text) {
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    lowered.toLower(icu::Locale::getRoot());
    std::string lower;
    lowered.toUTF8String(lower);

    std::string out;
    bool pendingSpace = false;
    for (const auto& character : characters(lower)) {
        if (isWhiteSpace(character)) {
            pendingSpace = pendingSpace || !out.empty();
            continue;
        }
        if (pendingSpace) {
            out += ' ';
            pendingSpace = false;
        }
        const UChar32 c = firstCodePoint(character);
        const bool single = isSingle(character, c);
        if (single && (c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B || c == 0x2032))
            out += '\'';
        else if (single && (c == 0x201C || c == 0x201D || c == 0x201E || c == 0x201F || c == 0x2033))
            out += '"';
        else if (single && c == 0x2026)
            out += "...";
        else
            out += character;
    }
    return out;
}

std::string plainLetter(std::string_view character) {
    static const std::map<UChar32, char> table = [] {
        std::map<UChar32, char> t;
        const struct {
            char latin;
            std::vector<UChar32> sources;
        } rows[] = {
            {'a', {0x0430, 0x03B1}}, {'b', {0x0432, 0x03B2}}, {'c', {0x0441}}, {'d', {0x0501}},
            {'e', {0x0435, 0x03B5}}, {'h', {0x043D, 0x04BB}}, {'i', {0x0456, 0x03B9}}, {'j', {0x0458}},
            {'k', {0x043A, 0x03BA}}, {'m', {0x043C}},         {'o', {0x043E, 0x03BF}}, {'p', {0x0440, 0x03C1}},
            {'s', {0x0455}},         {'t', {0x0442, 0x03C4}}, {'v', {0x03BD}},         {'x', {0x0445, 0x03C7}},
            {'y', {0x0443}},
        };
        for (const auto& row : rows)
            for (UChar32 source : row.sources)
                t[source] = row.latin;
        return t;
    }();
    const UChar32 c = firstCodePoint(character);
    if (isSingle(character, c))
        if (auto found = table.find(c); found != table.end())
            return std::string(1, found->second);
    return std::string(character);
}

std::string fold(std::string_view text) {
    std::string out;
    for (const auto& character : characters(normalize(text))) {
        if (isLetterOrNumber(character))
            out += plainLetter(character);
        else if (character == " " && !out.empty() && out.back() != ' ')
            out += ' ';
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::vector<ScreenTextWord> wordBoxes(const ScreenTextLine& line) {
    if (!line.words.empty())
        return line.words;
    const auto chars = characters(line.text);
    std::vector<size_t> starts;
    const auto pieces = splitAtWhiteSpace(chars, &starts);
    std::vector<ScreenTextWord> words;
    const double n = static_cast<double>(chars.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        const double k = static_cast<double>(characters(pieces[i]).size());
        const double s = static_cast<double>(starts[i]);
        words.push_back({pieces[i], {line.box.minX() + line.box.width * s / n, line.box.y, line.box.width * k / n,
                                     line.box.height}});
    }
    return words;
}

ScreenTextMatch matchFromWords(const std::vector<ScreenTextWord>& words, const ScreenTextLine& line, int index,
                               int score) {
    if (words.empty())
        return {line.text, line.box, index, score};
    std::string text;
    ScreenRect box = words.front().box;
    for (const auto& word : words) {
        text += (text.empty() ? "" : " ") + word.text;
        box = box.united(word.box);
    }
    return {text, box, index, score};
}

std::optional<size_t> firstOccurrence(const std::vector<std::string>& needle, const std::vector<std::string>& haystack) {
    if (needle.size() > haystack.size())
        return std::nullopt;
    for (size_t o = 0; o + needle.size() <= haystack.size(); ++o)
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(o)))
            return o;
    return std::nullopt;
}

std::optional<ScreenTextMatch> match(const ScreenTextLine& line, int index, const std::string& normalizedQuery,
                                     const std::string& foldedQuery, const std::vector<std::string>& queryWords) {
    if (normalize(line.text) == normalizedQuery)
        return ScreenTextMatch{line.text, line.box, index, 100};

    struct Kept {
        std::string fold;
        ScreenTextWord word;
    };
    std::vector<Kept> kept;
    for (const auto& word : wordBoxes(line)) {
        std::string folded = fold(word.text);
        if (!folded.empty())
            kept.push_back({std::move(folded), word});
    }
    std::string foldedLine;
    for (const auto& k : kept)
        foldedLine += (foldedLine.empty() ? "" : " ") + k.fold;

    if (foldedLine == foldedQuery)
        return ScreenTextMatch{line.text, line.box, index, 95};

    if (!queryWords.empty() && queryWords.size() <= kept.size())
        for (size_t start = 0; start + queryWords.size() <= kept.size(); ++start) {
            bool run = true;
            for (size_t j = 0; j < queryWords.size() && run; ++j)
                run = kept[start + j].fold == queryWords[j];
            if (!run)
                continue;
            std::vector<ScreenTextWord> words;
            for (size_t j = 0; j < queryWords.size(); ++j)
                words.push_back(kept[start + j].word);
            return matchFromWords(words, line, index, 80);
        }

    const auto queryChars = characters(foldedQuery);
    const auto lineChars = characters(foldedLine);
    const auto offset = firstOccurrence(queryChars, lineChars);
    if (!offset)
        return std::nullopt;
    const size_t end = *offset + queryChars.size();
    std::vector<ScreenTextWord> words;
    size_t x = 0;
    for (const auto& k : kept) {
        const size_t length = characters(k.fold).size();
        if (x < end && *offset < x + length)
            words.push_back(k.word);
        x += length + 1;
    }
    return matchFromWords(words, line, index, *offset == 0 ? 60 : 40);
}

std::vector<ScreenTextMatch> find(std::string_view query, const std::vector<ScreenTextLine>& lines,
                                  const std::optional<ScreenRect>& within) {
    const std::string folded = fold(query);
    if (folded.empty())
        return {};
    const std::string normalized = normalize(query);
    const auto words = splitAtSpaces(folded);
    std::vector<ScreenTextMatch> matches;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (within && !within->contains(lines[i].box.centre()))
            continue;
        if (auto m = match(lines[i], static_cast<int>(i), normalized, folded, words))
            matches.push_back(std::move(*m));
    }
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
        return a.score != b.score ? a.score > b.score : a.line < b.line;
    });
    return matches;
}

std::pair<std::vector<ScreenTextLine>, std::vector<ScreenTextLine>> changes(const std::vector<ScreenTextLine>& before,
                                                                            const std::vector<ScreenTextLine>& after,
                                                                            const std::vector<ScreenRect>& regions) {
    auto takesPart = [&](const ScreenTextLine& line) {
        if (regions.empty())
            return true;
        return std::any_of(regions.begin(), regions.end(), [&](const ScreenRect& r) { return line.box.intersects(r); });
    };
    std::vector<std::string> foldsBefore, foldsAfter;
    for (const auto& line : before)
        foldsBefore.push_back(fold(line.text));
    for (const auto& line : after)
        foldsAfter.push_back(fold(line.text));
    auto same = [](const ScreenTextLine& a, const std::string& foldA, const ScreenTextLine& b, const std::string& foldB) {
        if (foldA != foldB)
            return false;
        const double dx = a.box.midX() - b.box.midX(), dy = a.box.midY() - b.box.midY();
        if (dx * dx + dy * dy <= 576)
            return true;
        return a.box.intersected(b.box).area() > std::min(a.box.area(), b.box.area()) / 2;
    };
    auto unmatched = [&](const std::vector<ScreenTextLine>& from, const std::vector<std::string>& fromFolds,
                         const std::vector<ScreenTextLine>& other, const std::vector<std::string>& otherFolds) {
        std::vector<ScreenTextLine> out;
        for (size_t i = 0; i < from.size(); ++i) {
            if (!takesPart(from[i]))
                continue;
            bool found = false;
            for (size_t j = 0; j < other.size() && !found; ++j)
                found = same(from[i], fromFolds[i], other[j], otherFolds[j]);
            if (!found)
                out.push_back(from[i]);
        }
        return out;
    };
    return {unmatched(after, foldsAfter, before, foldsBefore), unmatched(before, foldsBefore, after, foldsAfter)};
}

std::optional<ScreenTextLine> nearestLine(const std::vector<ScreenTextLine>& lines, ScreenPoint point, double radius) {
    const ScreenTextLine* best = nullptr;
    double bestDistance = 0, bestArea = 0;
    for (const auto& line : lines) {
        const ScreenRect& b = line.box;
        const double dx = point.x < b.minX() ? b.minX() - point.x : point.x > b.maxX() ? point.x - b.maxX() : 0;
        const double dy = point.y < b.minY() ? b.minY() - point.y : point.y > b.maxY() ? point.y - b.maxY() : 0;
        const double distance = std::hypot(dx, dy);
        if (!(distance <= radius))
            continue;
        const double area = b.width * b.height;
        if (!best || distance < bestDistance || (distance == bestDistance && area < bestArea)) {
            best = &line;
            bestDistance = distance;
            bestArea = area;
        }
    }
    if (!best)
        return std::nullopt;
    return *best;
}

}  // namespace brisel::ScreenText
