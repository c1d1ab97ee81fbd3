#include "foundation/LineFramer.h"

namespace brisel {

LineFramer::LineFramer(size_t maximumLineLength) : m_maximumLineLength(maximumLineLength) {}

bool LineFramer::feed(std::string_view bytes, std::vector<std::string>& lines) {
    if (m_failed) return false;
    while (!bytes.empty()) {
        size_t newline = bytes.find('\n');
        std::string_view piece = bytes.substr(0, newline);
        if (piece.size() > m_maximumLineLength - m_partial.size()) {
            m_failed = true;
            m_partial.clear();
            m_partial.shrink_to_fit();
            return false;
        }
        if (newline == std::string_view::npos) {
            m_partial.append(piece);
            return true;
        }
        if (m_partial.empty()) {
            lines.emplace_back(piece);
        } else {
            m_partial.append(piece);
            lines.push_back(std::move(m_partial));
            m_partial.clear();
        }
        bytes.remove_prefix(newline + 1);
    }
    return true;
}

std::optional<std::string> LineFramer::finish() {
    if (m_failed || m_partial.empty()) return std::nullopt;
    std::string last = std::move(m_partial);
    m_partial.clear();
    return last;
}

}
