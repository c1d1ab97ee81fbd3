#include "app/containers/DockerHubSearch.h"

#include "app/containers/TextParts.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace brisel {

namespace {

constexpr std::string_view gravatarDomain = "gravatar.com";
// The avatar Gravatar shows for an address it doesn't know: a card without a logo looks better.
constexpr std::string_view placeholderAvatar = "d41d8cd98f00b204e9800998ecf8427e";

std::string trimmed(std::string_view text, std::string_view blanks) {
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

constexpr std::string_view whiteSpaceAndBreaks = " \t\n\r\v\f";

// Lenient reads: a missing key, null or another type is absence.
const nlohmann::json* field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}
std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = field(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}
std::optional<int64_t> integerAt(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = field(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer() && !(value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(INT64_MAX)))
        return value->get<int64_t>();
    return std::nullopt;
}

bool deprecated(const std::optional<std::string>& description) {
    if (!description) return false;
    std::string text = trimmed(*description, " \t");
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text.starts_with("DEPRECATED");
}

DockerHubImage::Badge badgeOf(const std::optional<std::string>& text) {
    if (text == "official") return DockerHubImage::Badge::official;
    if (text == "verified_publisher") return DockerHubImage::Badge::verifiedPublisher;
    if (text == "open_source") return DockerHubImage::Badge::openSource;
    return DockerHubImage::Badge::none;
}

std::optional<nlohmann::json> objectBody(const std::string& body) {
    try {
        nlohmann::json value = parseJSON(body, "Docker Hub's answer");
        if (value.is_object()) return value;
    } catch (const FoundationError&) {
    }
    return std::nullopt;
}

DockerHubPage searchPage(const nlohmann::json& answer, int64_t from) {
    DockerHubPage page;
    const nlohmann::json* results = field(answer, "results");
    const size_t entries = results && results->is_array() ? results->size() : 0;
    if (results && results->is_array()) {
        for (const nlohmann::json& entry : *results) {
            if (!entry.is_object()) continue;
            auto id = textAt(entry, "id");
            if (textAt(entry, "type") != "image" || !id) continue;
            auto split = DockerHub::splitRepository(*id);
            if (!split) continue;
            auto description = textAt(entry, "short_description");
            if (description) description = trimmed(*description, whiteSpaceAndBreaks);
            if (deprecated(description)) continue;
            DockerHubImage image;
            image.hubNamespace = split->first;
            image.name = split->second;
            image.description = description.value_or("");
            image.badge = badgeOf(textAt(entry, "badge"));
            image.stars = integerAt(entry, "star_count").value_or(0);
            image.pulls = integerAt(entry, "raw_pull_count").value_or(0);
            if (const nlohmann::json* list = field(entry, "architectures"); list && list->is_array()) {
                std::vector<std::string> names;
                for (const nlohmann::json& named : *list)
                    if (auto name = textAt(named, "name"); name && *name != "unknown") names.push_back(*name);
                image.architectures = std::move(names);
            }
            if (const nlohmann::json* logo = field(entry, "logo_url")) {
                auto large = textAt(*logo, "large");
                image.logoURL = DockerHub::logoURL(large ? large : textAt(*logo, "small"));
            }
            page.items.push_back(std::move(image));
        }
    }
    page.total = integerAt(answer, "total").value_or(int64_t(entries));
    const int64_t next = from + int64_t(entries);
    const int64_t end = page.total <= 1000 ? page.total : 1000;
    if (entries > 0 && next < end) page.next = next;
    return page;
}

DockerHubPage indexPage(const nlohmann::json& answer) {
    DockerHubPage page;
    if (const nlohmann::json* results = field(answer, "results"); results && results->is_array()) {
        for (const nlohmann::json& entry : *results) {
            if (!entry.is_object()) continue;
            auto name = textAt(entry, "name");
            auto split = name ? DockerHub::splitRepository(*name) : std::nullopt;
            auto description = textAt(entry, "description");
            if (description) description = trimmed(*description, whiteSpaceAndBreaks);
            if (!split || deprecated(description)) continue;
            DockerHubImage image;
            image.hubNamespace = split->first;
            image.name = split->second;
            image.description = description.value_or("");
            const nlohmann::json* official = field(entry, "is_official");
            image.badge = official && official->is_boolean() && official->get<bool>() ? DockerHubImage::Badge::official
                                                                                     : DockerHubImage::Badge::none;
            image.stars = integerAt(entry, "star_count").value_or(0);
            image.pulls = integerAt(entry, "pull_count").value_or(0);
            page.items.push_back(std::move(image));
        }
    }
    page.total = integerAt(answer, "num_results").value_or(int64_t(page.items.size()));
    return page;
}

}  // namespace

std::string DockerHubImage::repositoryPath() const { return hubNamespace.empty() ? name : hubNamespace + "/" + name; }

std::string DockerHubImage::id() const { return registry ? *registry + "/" + repositoryPath() : repositoryPath(); }

std::string DockerHubImage::pageURL(const std::string& webHost) const {
    return webHost + (hubNamespace == "library" ? "/_/" + name : "/r/" + hubNamespace + "/" + name);
}

DockerHubImage DockerHubImage::fromLink(const ImageLink& link, std::optional<std::vector<std::string>> architectures) {
    DockerHubImage image;
    image.registry = link.registry;
    const std::vector<std::string> parts = nonEmptyPieces(link.repository, '/');
    image.name = parts.empty() ? link.repository : parts.back();
    for (size_t i = 0; i + 1 < parts.size(); ++i) image.hubNamespace += (i ? "/" : "") + parts[i];
    image.architectures = std::move(architectures);
    return image;
}

namespace DockerHub {

std::string makeURL(const std::string& base, const std::vector<std::pair<std::string, std::string>>& items) {
    if (items.empty()) return base;
    auto encoded = [](const std::string& text) { return percentEncoded(text, ","); };
    std::string url = base + "?";
    for (size_t i = 0; i < items.size(); ++i) url += (i ? "&" : "") + encoded(items[i].first) + "=" + encoded(items[i].second);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return base;
    return url;
}

std::optional<std::string> logoURL(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    if (part(CURLUPART_SCHEME) != "https") return std::nullopt;
    auto host = part(CURLUPART_HOST);
    // Anything but a Gravatar address is kept as the URL parser read it, which is what a fetch
    // would reach: a loosely written address ("https:/host/…") comes out in its full form.
    if (!host || !(host->ends_with(gravatarDomain))) return part(CURLUPART_URL);
    if (part(CURLUPART_PATH).value_or("").find(placeholderAvatar) != std::string::npos) return std::nullopt;
    std::string query = part(CURLUPART_QUERY).value_or("");
    std::string kept;
    for (size_t start = 0; start < query.size();) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string item = query.substr(start, amp - start);
        if (!(item == "d" || item.starts_with("d="))) kept += (kept.empty() ? "" : "&") + item;
        start = amp + 1;
    }
    kept += (kept.empty() ? "" : "&") + std::string("d=404");
    curl_url_set(url.get(), CURLUPART_QUERY, kept.c_str(), 0);
    return part(CURLUPART_URL);
}

DockerHubPage Service::search(const std::string& rawQuery, int64_t from, int64_t size) {
    const std::string query = trimmed(rawQuery, whiteSpaceAndBreaks);
    const int64_t count = std::min<int64_t>(1000 - from, std::min<int64_t>(std::max<int64_t>(size, 1), 100));
    if (count < 1) return {};
    std::vector<std::pair<std::string, std::string>> items = {
        {"query", query}, {"from", std::to_string(from)}, {"size", std::to_string(count)}, {"type", "image"}};
    if (!query.empty()) {
        items.push_back({"badges", "official,verified_publisher,open_source,none"});
    } else {
        items.push_back({"badges", "official"});
        items.push_back({"sort", "pull_count"});
        items.push_back({"order", "desc"});
    }
    const std::string url = makeURL(webHost + "/api/search/v4", items);
    if (auto cached = pages.cachedValue(url, now())) return *cached;
    try {
        auto answer = objectBody(get(url, fetch));
        if (!answer) throw DockerHubError::other(200);
        DockerHubPage page = searchPage(*answer, from);
        pages.store(page, url, now());
        return page;
    } catch (const DockerHubError& failure) {
        if (failure.kind() == DockerHubError::Kind::rateLimited || query.empty() || from != 0) throw;
        try {
            auto answer = objectBody(get(makeURL(indexHost + "/v1/search", {{"q", query}, {"n", std::to_string(std::min<int64_t>(count, 100))}}), fetch));
            if (answer) return indexPage(*answer);
        } catch (const DockerHubError&) {
        }
        throw failure;
    }
}

}  // namespace DockerHub

}  // namespace brisel
