#include "app/containers/ImageLink.h"

#include "app/containers/TextParts.h"

#include "foundation/Pattern.h"
#include "foundation/UTF8.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace brisel {

namespace {

constexpr std::array<std::string_view, 4> dockerHubRegistries = {"docker.io", "index.docker.io",
                                                                 "registry-1.docker.io", "registry.hub.docker.com"};
constexpr std::string_view dockerHubWeb = "hub.docker.com";
constexpr std::string_view gitHubWeb = "github.com";
constexpr std::string_view gitHubRegistry = "ghcr.io";
constexpr std::string_view quay = "quay.io";
constexpr std::string_view ecrGallery = "gallery.ecr.aws";
constexpr std::string_view ecrRegistry = "public.ecr.aws";
constexpr std::string_view microsoftRegistry = "mcr.microsoft.com";

const Pattern& componentPattern() {
    static const Pattern pattern("[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*");
    return pattern;
}
const Pattern& tagPattern() {
    static const Pattern pattern("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
    return pattern;
}
const Pattern& registryPattern() {
    static const Pattern pattern("[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]{1,5})?");
    return pattern;
}
const Pattern& languageRegionPattern() {
    static const Pattern pattern("[a-z]{2}-[a-z]{2}");
    return pattern;
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool isDockerHub(std::string_view registry) {
    return std::find(dockerHubRegistries.begin(), dockerHubRegistries.end(), registry) != dockerHubRegistries.end();
}

std::vector<std::string> whiteSpacePieces(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// A path part percent-decoded; as written when it doesn't decode.
std::string percentDecoded(const std::string& part) {
    std::string out;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            out += part[i];
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (i + 2 >= part.size()) return part;
        int high = hex(part[i + 1]), low = hex(part[i + 2]);
        if (high < 0 || low < 0) return part;
        out += char(high * 16 + low);
        i += 2;
    }
    return isValidUTF8(out) ? out : part;
}

struct WebAddress {
    std::string host;
    std::optional<std::string> port;
    std::string path;
};

// An http(s) address read by libcurl's URL parser; nothing for any other text.
std::optional<WebAddress> webAddress(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    return WebAddress{*host, part(CURLUPART_PORT), part(CURLUPART_PATH).value_or("/")};
}

bool hasWebScheme(std::string_view text) {
    const std::string lower = lowercased(text.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string joined(const std::vector<std::string>& parts, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out += '/';
        out += parts[i];
    }
    return out;
}

ImageLink::WebLinkResult finished(std::optional<ImageLink> link) {
    if (!link) return std::monostate{};
    return *link;
}

}  // namespace

std::optional<ImageLink> ImageLink::parse(std::string_view reference, bool dropDigest) {
    std::string text(reference);
    if (dropDigest) {
        auto parts = nonEmptyPieces(text, '@');
        text = parts.empty() ? std::string() : parts.front();
    }
    if (text.find('@') != std::string::npos || text.empty() || text.size() > 512) return std::nullopt;

    std::optional<std::string> tag;
    std::string name = text;
    if (size_t colon = text.rfind(':'); colon != std::string::npos && text.find('/', colon) == std::string::npos) {
        tag = text.substr(colon + 1);
        name = text.substr(0, colon);
    }
    std::vector<std::string> components;
    for (size_t start = 0;;) {
        size_t slash = name.find('/', start);
        components.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::optional<std::string> registry;
    if (components.size() >= 2 && (components[0].find_first_of(".:") != std::string::npos || components[0] == "localhost")) {
        registry = lowercased(components[0]);
        components.erase(components.begin());
        if (isDockerHub(*registry)) registry.reset();
    }
    for (const std::string& component : components)
        if (!componentPattern().matchWhole(component)) return std::nullopt;
    if (tag && !tagPattern().matchWhole(*tag)) return std::nullopt;
    if (registry && !registryPattern().matchWhole(*registry)) return std::nullopt;
    if (!registry && components.size() == 1) components.insert(components.begin(), "library");
    return ImageLink{registry, joined(components, 0, components.size()), tag};
}

ImageLink::WebLinkResult ImageLink::fromWebLink(std::string_view text) {
    auto address = webAddress(text);
    if (!address) return std::monostate{};
    const std::string host = lowercased(address->host);
    std::vector<std::string> p;
    for (const std::string& part : nonEmptyPieces(address->path, '/')) p.push_back(percentDecoded(part));
    const size_t n = p.size();
    auto withoutWWW = [&](std::string_view site) { return host == site || host == "www." + std::string(site); };

    if (withoutWWW(dockerHubWeb)) {
        if (n >= 2 && p[0] == "_") return finished(parse(p[1], false));
        if (n >= 3 && p[0] == "r") return finished(parse(p[1] + "/" + p[2], false));
        if (n >= 4 && p[0] == "repository" && p[1] == "docker") return finished(parse(p[2] + "/" + p[3], false));
        if (n >= 4 && p[0] == "layers") {
            // /layers/<namespace>/<name>/<tag>/…, or /layers/<name>/<namespace>/<name>/<tag>/… for official images
            const bool official = n >= 5 && p[1] == p[3];
            const std::string& space = official ? p[2] : p[1];
            const std::string& image = official ? p[3] : p[2];
            const std::string& tag = official ? p[4] : p[3];
            const std::string repo = space == "_" || space == "library" ? image : space + "/" + image;
            return finished(parse(repo + ":" + tag, false));
        }
        return std::monostate{};
    }
    if (withoutWWW(gitHubWeb)) {
        if (n >= 5 && p[2] == "pkgs" && p[3] == "container")
            return lowercased(std::string(gitHubRegistry) + "/" + p[0] + "/" + p[4]);
        if (n >= 6 && (p[0] == "orgs" || p[0] == "users") && p[2] == "packages" && p[3] == "container" && p[4] == "package")
            return lowercased(std::string(gitHubRegistry) + "/" + p[1] + "/" + p[5]);
        return std::monostate{};
    }
    if (host == quay && n >= 3 && p[0] == "repository") return std::string(quay) + "/" + p[1] + "/" + p[2];
    if (host == ecrGallery) {
        if (n < 2) return std::monostate{};
        return std::string(ecrRegistry) + "/" + joined(p, 0, n);
    }
    if (host == microsoftRegistry) {
        std::vector<std::string> parts = p;
        if (!parts.empty() && languageRegionPattern().matchWhole(lowercased(parts[0]))) parts.erase(parts.begin());
        auto dropPageSuffix = [&] {
            if (!parts.empty() && (parts.back() == "tags" || parts.back() == "about" || parts.back() == "overview"))
                parts.pop_back();
        };
        if (parts.size() >= 3 && parts[0] == "artifact" && parts[1] == "mar") {
            parts.erase(parts.begin(), parts.begin() + 2);
            dropPageSuffix();
        } else if (parts.size() >= 2 && parts[0] == "product") {
            parts.erase(parts.begin());
            dropPageSuffix();
        }
        if (parts.empty()) return std::monostate{};
        return std::string(microsoftRegistry) + "/" + joined(parts, 0, parts.size());
    }
    if (n == 0) return std::monostate{};
    return host + (address->port ? ":" + *address->port : "") + "/" + joined(p, 0, n);
}

std::optional<ImageLink> ImageLink::fromText(std::string_view text) {
    std::vector<std::string> words = whiteSpacePieces(text);
    if (!words.empty() && (words[0] == "$" || words[0] == "sudo")) words.erase(words.begin());
    std::string candidate;
    bool isExplicit = false;
    const std::string command = words.empty() ? std::string() : lowercased(words[0]);
    if (words.size() >= 3 && (command == "docker" || command == "podman" || command == "nerdctl")) {
        size_t at = 1;
        if (lowercased(words[at]) == "image") ++at;
        if (at >= words.size() || lowercased(words[at]) != "pull") return std::nullopt;
        ++at;
        size_t end = at;
        while (end < words.size() && words[end] != "&&" && words[end] != "||" && words[end] != ";" && words[end] != "|")
            ++end;
        for (; at < end; ++at) {
            if (words[at] == "--platform") {
                ++at;
                continue;
            }
            if (words[at].starts_with("-")) continue;
            candidate = words[at];
            isExplicit = true;
            break;
        }
        if (candidate.empty()) return std::nullopt;
    } else if (words.size() == 1) {
        candidate = words[0];
    } else {
        return std::nullopt;
    }

    auto parts = nonEmptyPieces(candidate, '/');
    if (!parts.empty() && isDockerHub(lowercased(parts[0]))) isExplicit = true;
    if (hasWebScheme(candidate) && webAddress(candidate)) {
        WebLinkResult result = fromWebLink(candidate);
        if (auto* link = std::get_if<ImageLink>(&result)) return *link;
        if (std::holds_alternative<std::monostate>(result)) return std::nullopt;
        candidate = std::get<std::string>(result);
        isExplicit = true;
    }
    auto link = parse(candidate, false);
    if (!link) return std::nullopt;
    if (link->registry || link->tag || isExplicit) return link;
    return std::nullopt;
}

std::optional<std::string> ImageLink::webPage(std::string_view registry, std::string_view repository) {
    std::string page;
    if (registry == microsoftRegistry)
        page = "https://" + std::string(microsoftRegistry) + "/artifact/mar/" + std::string(repository);
    else if (registry == quay)
        page = "https://" + std::string(quay) + "/repository/" + std::string(repository);
    else if (registry == ecrRegistry)
        page = "https://" + std::string(ecrGallery) + "/" + std::string(repository);
    else
        return std::nullopt;
    if (!webAddress(page)) return std::nullopt;
    return page;
}

}  // namespace brisel
