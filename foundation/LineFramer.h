#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// Splits a byte stream into newline-delimited messages. Only the unfinished line is kept, and never
// more than `maximumLineLength` bytes of it: a longer line fails the framer for good, which the caller
// sees from feed(). Bytes can come in any pieces, as a read source delivers them.
class LineFramer {
public:
    static constexpr size_t defaultMaximumLineLength = 1u << 20;

    explicit LineFramer(size_t maximumLineLength = defaultMaximumLineLength);

    // Appends the complete lines in `bytes` (without their "\n") to `lines`. Returns false once a line
    // is longer than the limit; the lines before it are still delivered, nothing after it is.
    [[nodiscard]] bool feed(std::string_view bytes, std::vector<std::string>& lines);

    // At the end of the stream: the last line when it lacked its "\n" (and the framer has not failed).
    std::optional<std::string> finish();

    bool hasFailed() const { return m_failed; }
    size_t maximumLineLength() const { return m_maximumLineLength; }
    // Bytes of the unfinished line held now.
    size_t pendingSize() const { return m_partial.size(); }

private:
    size_t m_maximumLineLength;
    std::string m_partial;
    bool m_failed = false;
};

}
