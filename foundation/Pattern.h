#pragma once
// Regular expressions over text from the network and from install disks, on PCRE2 with match
// limits: a hostile text ends a match as "no match", never as a crash or a hang.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

class Pattern {
public:
    enum Option : unsigned { none = 0, dotAll = 1, caseless = 2, multiline = 4 };
    // Throws std::invalid_argument for a pattern that does not compile (a programming error).
    explicit Pattern(std::string_view expression, unsigned options = none);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    // The groups of the first match anywhere in `text` (group 0 is the whole match); a group that
    // did not take part is nullopt. Nothing when there is no match or the match limit was reached.
    using Groups = std::vector<std::optional<std::string>>;
    std::optional<Groups> search(std::string_view text) const;
    // The same, but the match must cover the whole text.
    std::optional<Groups> matchWhole(std::string_view text) const;
    // Every non-overlapping match, in order.
    std::vector<Groups> searchAll(std::string_view text) const;

private:
    std::optional<Groups> run(std::string_view text, size_t start, bool whole, size_t* end) const;
    struct Compiled;
    std::unique_ptr<Compiled> m_compiled;
};

}  // namespace brisel
