#pragma once
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brisel::containers {

// Docker Hub's names: references without a domain belong to it.
inline constexpr std::string_view defaultRegistryDomain = "docker.io";
inline constexpr std::string_view defaultRegistryIndexHost = "index.docker.io";
inline constexpr std::string_view defaultRegistryAPIHost = "registry-1.docker.io";

// A parsed image reference. Parsing never fails; validateImageReference says whether a client's
// text is well formed.
struct ImageName {
    std::string registry;    // "docker.io", "localhost:5000"
    std::string repository;  // lower-cased; "library/…" for one-component Docker Hub names
    std::optional<std::string> tag;
    std::optional<std::string> digest;

    static ImageName parse(std::string_view text);
    // "ubuntu", "someone/app", "localhost:5000/app".
    std::string familiarName() const;
    // The familiar name with ":tag" and "@digest" when present.
    std::string reference() const;
    // registry/repository[:tag][@digest]: the text two names are compared by.
    std::string fullText() const;
    bool isDefaultRegistry() const { return registry == defaultRegistryDomain; }
};

// Throws ContainerError 400 ("invalid reference format", or the lower-case hint) unless `text` is an
// image id (prefix) or a well-formed reference.
void validateImageReference(std::string_view text);

// An operating system, architecture and variant, as pulls and index entries name them.
struct Platform {
    std::string os;
    std::string architecture;
    std::optional<std::string> variant;

    // "os/architecture/variant", empty pieces dropped; the host's architecture when none is given.
    static Platform parse(std::optional<std::string_view> text);
    std::string description() const;
    // Whether an index entry's "platform" has this os and architecture (the variant isn't compared).
    bool matches(const nlohmann::json& entry) const;
};

// "amd64" or "arm64": the architecture of the machine that runs the containers.
std::string hostArchitecture();

}  // namespace brisel::containers
