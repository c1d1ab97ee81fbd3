#include "machine/containers/images/ImageName.h"

#include "machine/containers/api/ContainerError.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace brisel::containers {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const char* const domainPattern =
    "(?:(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*|\\[[0-9a-fA-F:]+\\])"
    "(?::[0-9]+)?/";
const char* const componentPattern = "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*";

// One compiled pattern with a match limit: references come from clients.
class Pattern {
public:
    explicit Pattern(const std::string& text) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.c_str()), PCRE2_ZERO_TERMINATED, 0, &error, &offset,
                               nullptr);
        m_context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(m_context, 100000);
    }
    ~Pattern() {
        pcre2_code_free(m_code);
        pcre2_match_context_free(m_context);
    }
    bool matches(std::string_view text) const {
        if (!m_code) return false;
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(m_code, nullptr);
        int result = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, m_context);
        pcre2_match_data_free(data);
        return result >= 0;
    }

private:
    pcre2_code* m_code = nullptr;
    pcre2_match_context* m_context = nullptr;
};

const Pattern& referencePattern() {
    static const Pattern pattern(std::string("^(?:") + domainPattern + ")?" + componentPattern + "(?:/" +
                                 componentPattern +
                                 ")*(?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?(?:@[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:"
                                 "[0-9a-fA-F]{32,})?$");
    return pattern;
}

const Pattern& namePattern() {
    static const Pattern pattern(std::string("^(?:") + domainPattern + ")?" + componentPattern + "(?:/" +
                                 componentPattern + ")*$");
    return pattern;
}

}  // namespace

ImageName ImageName::parse(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    ImageName name;
    std::string_view namePart = text;
    if (auto at = text.find('@'); at != std::string_view::npos) {
        name.digest = std::string(text.substr(at + 1));
        namePart = text.substr(0, at);
    }
    std::string_view remainder = namePart;
    name.registry = std::string(defaultRegistryDomain);
    if (auto slash = namePart.find('/'); slash != std::string_view::npos) {
        std::string_view first = namePart.substr(0, slash);
        if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost") {
            name.registry = std::string(first);
            remainder = namePart.substr(slash + 1);
        }
    }
    if (name.registry == defaultRegistryIndexHost || name.registry == defaultRegistryAPIHost)
        name.registry = std::string(defaultRegistryDomain);
    std::optional<std::string> tag;
    if (auto colon = remainder.rfind(':'); colon != std::string_view::npos &&
                                           remainder.substr(colon + 1).find('/') == std::string_view::npos) {
        tag = std::string(remainder.substr(colon + 1));
        remainder = remainder.substr(0, colon);
    }
    std::string repository(remainder);
    if (name.isDefaultRegistry() && repository.find('/') == std::string::npos) repository = "library/" + repository;
    name.repository = lower(repository);
    name.tag = tag ? tag : (name.digest ? std::nullopt : std::optional<std::string>("latest"));
    return name;
}

std::string ImageName::familiarName() const {
    if (isDefaultRegistry()) return repository.starts_with("library/") ? repository.substr(8) : repository;
    return registry + "/" + repository;
}

std::string ImageName::reference() const {
    std::string text = familiarName();
    if (tag) text += ":" + *tag;
    if (digest) text += "@" + *digest;
    return text;
}

std::string ImageName::fullText() const {
    std::string text = registry + "/" + repository;
    if (tag) text += ":" + *tag;
    if (digest) text += "@" + *digest;
    return text;
}

void validateImageReference(std::string_view text) {
    std::string_view id = text;
    if (id.starts_with("sha256:")) id.remove_prefix(7);
    if (!id.empty() && id.size() <= 64 &&
        std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return;
    if (referencePattern().matches(text)) return;
    std::string_view name = text;
    size_t start = 0;
    while (start < text.size() && text[start] == ':') ++start;
    if (start < text.size()) {
        size_t colon = text.find(':', start);
        name = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    }
    std::string lowered = lower(name);
    if (lowered == name || !namePattern().matches(lowered)) throw ContainerError(400, "invalid reference format");
    throw ContainerError(400, "invalid reference format: repository name (" + std::string(name) + ") must be lowercase");
}

std::string hostArchitecture() {
#if defined(__aarch64__)
    return "arm64";
#else
    return "amd64";
#endif
}

Platform Platform::parse(std::optional<std::string_view> text) {
    std::vector<std::string> pieces;
    std::string_view rest = text.value_or("");
    size_t start = 0;
    while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        if (slash > start) pieces.emplace_back(rest.substr(start, slash - start));
        start = slash + 1;
    }
    Platform platform;
    platform.os = pieces.size() > 0 ? pieces[0] : "linux";
    platform.architecture = pieces.size() > 1 ? pieces[1] : hostArchitecture();
    if (platform.architecture == "aarch64") platform.architecture = "arm64";
    if (platform.architecture == "x86_64") platform.architecture = "amd64";
    if (pieces.size() > 2) platform.variant = pieces[2];
    return platform;
}

std::string Platform::description() const {
    return os + "/" + architecture + (variant ? "/" + *variant : "");
}

bool Platform::matches(const nlohmann::json& entry) const {
    if (!entry.is_object()) return false;
    auto found = entry.find("platform");
    if (found == entry.end() || !found->is_object()) return false;
    auto os = found->find("os"), architecture = found->find("architecture");
    return os != found->end() && os->is_string() && *os == this->os && architecture != found->end() &&
           architecture->is_string() && *architecture == this->architecture;
}

}  // namespace brisel::containers
