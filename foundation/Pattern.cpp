#include "foundation/Pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace brisel {

namespace {
constexpr uint32_t matchLimit = 1'000'000;
constexpr uint32_t depthLimit = 10'000;
}  // namespace

struct Pattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_code* whole = nullptr;
    ~Compiled() {
        pcre2_code_free(code);
        pcre2_code_free(whole);
    }
};

static pcre2_code* compile(std::string_view expression, unsigned options) {
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (options & Pattern::dotAll) flags |= PCRE2_DOTALL;
    if (options & Pattern::caseless) flags |= PCRE2_CASELESS;
    if (options & Pattern::multiline) flags |= PCRE2_MULTILINE;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), flags, &error,
                                     &offset, nullptr);
    if (!code) throw std::invalid_argument("a regular expression does not compile: " + std::string(expression));
    return code;
}

Pattern::Pattern(std::string_view expression, unsigned options) : m_compiled(std::make_unique<Compiled>()) {
    m_compiled->code = compile(expression, options);
    m_compiled->whole = compile("(?:" + std::string(expression) + ")\\z", options);
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::optional<Pattern::Groups> Pattern::run(std::string_view text, size_t start, bool whole, size_t* end) const {
    pcre2_code* code = whole ? m_compiled->whole : m_compiled->code;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, matchLimit);
    pcre2_set_depth_limit(context, depthLimit);
    int count = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                            whole ? PCRE2_ANCHORED : 0, data, context);
    std::optional<Groups> groups;
    // In invalid-UTF mode PCRE2 matches each valid stretch of the text on its own, so an anchored
    // match that ends with the text can still stop at an invalid byte: check the span itself.
    if (count > 0 && whole) {
        PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
        if (vector[0] != start || vector[1] != text.size()) count = 0;
    }
    if (count > 0) {
        PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
        uint32_t total = pcre2_get_ovector_count(data);
        groups.emplace();
        for (uint32_t i = 0; i < total; ++i) {
            if (i >= static_cast<uint32_t>(count) || vector[2 * i] == PCRE2_UNSET) {
                groups->push_back(std::nullopt);
            } else {
                groups->push_back(std::string(text.substr(vector[2 * i], vector[2 * i + 1] - vector[2 * i])));
            }
        }
        if (end) *end = vector[1] > vector[0] ? vector[1] : vector[0] + 1;
    }
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
    return groups;
}

std::optional<Pattern::Groups> Pattern::search(std::string_view text) const { return run(text, 0, false, nullptr); }

std::optional<Pattern::Groups> Pattern::matchWhole(std::string_view text) const { return run(text, 0, true, nullptr); }

std::vector<Pattern::Groups> Pattern::searchAll(std::string_view text) const {
    std::vector<Groups> all;
    size_t position = 0;
    while (position <= text.size()) {
        size_t end = 0;
        auto groups = run(text, position, false, &end);
        if (!groups) break;
        all.push_back(std::move(*groups));
        position = end;
    }
    return all;
}

}  // namespace brisel
