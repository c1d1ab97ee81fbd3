#include "app/containers/DockerHubSearch.h"

#include "app/containers/TextParts.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"
#include "foundation/Pattern.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>

namespace brisel::DockerHub {

namespace {

std::optional<nlohmann::json> objectBody(const std::string& body) {
    try {
        nlohmann::json value = parseJSON(body, "Docker Hub's answer");
        if (value.is_object()) return value;
    } catch (const FoundationError&) {
    }
    return std::nullopt;
}

std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<DockerHubTag> converted(const nlohmann::json& answer) {
    auto name = textAt(answer, "name");
    if (!name || name->empty()) return std::nullopt;
    DockerHubTag tag;
    tag.name = *name;
    bool anyPlatform = false, anyLinux = false;
    if (auto images = answer.find("images"); images != answer.end() && images->is_array()) {
        for (const nlohmann::json& platform : *images) {
            if (!platform.is_object()) continue;
            anyPlatform = true;
            if (textAt(platform, "os") != "linux") continue;
            anyLinux = true;
            auto architecture = textAt(platform, "architecture");
            auto variant = textAt(platform, "variant");
            if (architecture == "arm64" && (!variant || variant->empty() || *variant == "v8")) tag.arm64 = true;
            if (architecture == "amd64") tag.amd64 = true;
        }
    }
    if (anyPlatform && !anyLinux) return std::nullopt;  // Windows-only tags aren't offered
    if (auto updated = textAt(answer, "last_updated")) tag.updated = dockerDateParse(*updated);
    return tag;
}

std::string trimmed(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\n\r\v\f") - first + 1));
}

}  // namespace

std::string Service::tagsURL(const std::string& hubNamespace, const std::string& name) const {
    return webHost + "/v2/namespaces/" + percentEncoded(hubNamespace) + "/repositories/" + percentEncoded(name) + "/tags";
}

std::vector<DockerHubTag> Service::tags(const std::string& hubNamespace, const std::string& name, const std::string& filter) {
    const std::string wanted = trimmed(filter);
    std::vector<std::pair<std::string, std::string>> items = {{"page_size", "100"}};
    if (!wanted.empty()) items.push_back({"name", wanted});
    const std::string url = makeURL(tagsURL(hubNamespace, name), items);
    if (auto cached = tagLists.cachedValue(url, now())) return *cached;
    std::vector<DockerHubTag> list;
    try {
        if (auto body = objectBody(get(url, fetch))) {
            if (auto results = body->find("results"); results != body->end() && results->is_array())
                for (const nlohmann::json& answer : *results)
                    if (answer.is_object())
                        if (auto tag = converted(answer)) list.push_back(std::move(*tag));
        }
    } catch (const DockerHubError& failure) {
        if (!(failure.kind() == DockerHubError::Kind::other && failure.status() == 404)) throw;
    }
    tagLists.store(list, url, now());
    return list;
}

std::optional<DockerHubTag> Service::tag(const std::string& hubNamespace, const std::string& name, const std::string& tagName) {
    const std::string url = tagsURL(hubNamespace, name) + "/" + percentEncoded(tagName);
    if (auto cached = singleTags.cachedValue(url, now())) return *cached;
    std::optional<DockerHubTag> found;
    try {
        if (auto body = objectBody(get(url, fetch))) found = converted(*body);
    } catch (const DockerHubError& failure) {
        if (!(failure.kind() == DockerHubError::Kind::other && failure.status() == 404)) throw;
    }
    singleTags.store(found, url, now());
    return found;
}

std::optional<std::string> Service::defaultTag(const std::string& hubNamespace, const std::string& name) {
    if (tag(hubNamespace, name, "latest")) return std::string("latest");
    return releaseTag(tags(hubNamespace, name, ""));
}

std::optional<ImageLink> Service::microsoftImage(const std::optional<std::string>& registry, const std::string& repositoryPath) {
    if (registry || !repositoryPath.starts_with("microsoft/")) return std::nullopt;
    std::optional<nlohmann::json> body;
    try {
        body = objectBody(get(webHost + "/v2/repositories/" + repositoryPath + "/", fetch));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto description = body ? textAt(*body, "full_description") : std::nullopt;
    if (!description) return std::nullopt;
    static const Pattern image("mcr\\.microsoft\\.com/[a-z0-9._/-]+");
    std::map<std::string, int> counts;
    for (const auto& groups : image.searchAll(*description)) {
        std::string found = *groups[0];
        size_t first = found.find_first_not_of("/."), last = found.find_last_not_of("/.");
        if (first == std::string::npos) continue;
        found = found.substr(first, last - first + 1);
        if (found.find("/artifact/") != std::string::npos || found.find("/product/") != std::string::npos) continue;
        ++counts[found];
    }
    const std::string* best = nullptr;
    int most = 0;
    for (const auto& [text, count] : counts)  // the map is sorted: equal counts keep the first
        if (count > most) {
            most = count;
            best = &text;
        }
    if (!best) return std::nullopt;
    return ImageLink::parse(*best, false);
}

std::pair<std::vector<int64_t>, bool> versionNumbers(std::string_view name) {
    std::vector<int64_t> numbers;
    size_t at = 0;
    auto digit = [&](size_t i) { return i < name.size() && name[i] >= '0' && name[i] <= '9'; };
    while (digit(at)) {
        int64_t value = 0;
        bool overflow = false;
        size_t start = at;
        while (digit(at)) {
            if (value > (INT64_MAX - (name[at] - '0')) / 10) overflow = true;
            else value = value * 10 + (name[at] - '0');
            ++at;
        }
        if (overflow) {
            at = start;
            break;
        }
        numbers.push_back(value);
        if (at < name.size() && name[at] == '.' && digit(at + 1)) ++at;
        else break;
    }
    return {numbers, !numbers.empty() && at == name.size()};
}

bool isPrerelease(std::string_view name) {
    std::vector<std::string> words;
    std::string current;
    int kind = 0;  // 1 letters, 2 digits
    auto flush = [&] {
        if (!current.empty()) words.push_back(current);
        current.clear();
    };
    for (char raw : name) {
        const char c = char(std::tolower(static_cast<unsigned char>(raw)));
        const int now = std::isalpha(static_cast<unsigned char>(c)) ? 1 : (c >= '0' && c <= '9') ? 2 : 0;
        if (now != kind) flush();
        kind = now;
        if (now) current += c;
    }
    flush();
    static const std::array<std::string_view, 13> marks = {"rc",   "alpha",    "beta",   "pre",    "preview",      "dev",    "nightly",
                                                           "snapshot", "canary", "edge", "unstable", "experimental", "testing"};
    for (size_t i = 0; i < words.size(); ++i) {
        if (std::find(marks.begin(), marks.end(), words[i]) != marks.end()) return true;
        if ((words[i] == "a" || words[i] == "b") && i > 0 && i + 1 < words.size() && std::isdigit(static_cast<unsigned char>(words[i - 1].back())) &&
            std::isdigit(static_cast<unsigned char>(words[i + 1].front())))
            return true;
    }
    return false;
}

std::optional<std::string> releaseTag(const std::vector<DockerHubTag>& tags) {
    std::vector<const DockerHubTag*> releases;
    for (const DockerHubTag& tag : tags)
        if (!isPrerelease(tag.name)) releases.push_back(&tag);
    if (releases.empty()) return tags.empty() ? std::nullopt : std::optional<std::string>(tags.front().name);
    std::stable_sort(releases.begin(), releases.end(), [](const DockerHubTag* a, const DockerHubTag* b) {
        if (a->arm64 != b->arm64) return a->arm64;
        auto [na, wholeA] = versionNumbers(a->name);
        auto [nb, wholeB] = versionNumbers(b->name);
        if (wholeA != wholeB) return wholeA;
        const bool numberA = !a->name.empty() && std::isdigit(static_cast<unsigned char>(a->name[0]));
        const bool numberB = !b->name.empty() && std::isdigit(static_cast<unsigned char>(b->name[0]));
        if (numberA != numberB) return numberA;
        return na > nb;  // lexicographic: a list that begins a longer one counts lower
    });
    return releases.front()->name;
}

}  // namespace brisel::DockerHub
