#pragma once
// What a user pastes into the gallery's search (a reference, a pull command, a web link to an
// image's page) as a checked image reference, and the web page of an image on the registries that
// have one. Pure functions of their input.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel {

struct ImageLink {
    // Lower case, with an optional port; absent for Docker Hub.
    std::optional<std::string> registry;
    // Lower-case components joined by "/"; "library/" in front of a one-component Docker Hub name.
    std::string repository;
    std::optional<std::string> tag;

    bool operator==(const ImageLink&) const = default;

    // A reference, a docker/podman/nerdctl pull command or a web link; nothing for a bare word (which
    // may be a search term) and for anything that isn't a valid reference.
    static std::optional<ImageLink> fromText(std::string_view text);
    // `dropDigest` ignores an "@digest"; otherwise a digest makes the reference invalid.
    static std::optional<ImageLink> parse(std::string_view reference, bool dropDigest);
    // A finished link (Docker Hub pages), a reference text still to be parsed, or nothing.
    using WebLinkResult = std::variant<std::monostate, ImageLink, std::string>;
    static WebLinkResult fromWebLink(std::string_view address);
    // The page of an image on Microsoft Artifact Registry, Quay or Amazon ECR Public.
    static std::optional<std::string> webPage(std::string_view registry, std::string_view repository);
};

}  // namespace brisel
