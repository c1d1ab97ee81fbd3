#pragma once
// The words of a port line: split at single spaces, empty words skipped.
#include <string_view>
#include <vector>

namespace brisel {

inline std::vector<std::string_view> lineWords(std::string_view line) {
    std::vector<std::string_view> list;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) list.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

}  // namespace brisel
