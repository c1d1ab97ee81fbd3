#include "app/containers/DockerHub.h"

#include <vector>

namespace brisel::DockerHub {

std::optional<Repository> splitRepository(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() == 1 && !parts[0].empty()) return Repository{"library", std::string(parts[0])};
    if (parts.size() == 2 && !parts[0].empty() && !parts[1].empty())
        return Repository{std::string(parts[0]), std::string(parts[1])};
    return std::nullopt;
}

std::optional<Repository> repositoryOf(std::string_view reference) {
    std::string text(reference.substr(0, reference.find('@')));
    if (size_t colon = text.rfind(':'); colon != std::string::npos && text.find('/', colon) == std::string::npos)
        text.erase(colon);
    std::vector<std::string> parts;
    for (size_t start = 0; start <= text.size();) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash > start) parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    if (parts.size() >= 2 && (parts[0].find_first_of(".:") != std::string::npos || parts[0] == "localhost")) {
        if (parts[0] != "docker.io" && parts[0] != "index.docker.io" && parts[0] != "registry-1.docker.io")
            return std::nullopt;
        parts.erase(parts.begin());
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "/" : "") + parts[i];
    return splitRepository(joined);
}

}  // namespace brisel::DockerHub
