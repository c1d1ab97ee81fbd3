#pragma once
// The thirteen images the gallery knows better than the rest: their card colours, ports, the
// settings they can't start without, default tags and container names; and the tag to offer for an
// image named without one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::ContainerGallery {

struct Tint {
    uint32_t light = 0;  // 0xRRGGBB
    uint32_t dark = 0;
    bool operator==(const Tint&) const = default;
};

struct Setting {
    struct Password {
        bool operator==(const Password&) const = default;
    };
    std::string name;
    std::variant<std::string, Password> kind;  // a value to fill in, or a password to make up
    bool required = false;
    std::vector<std::string> alternatives;
    bool isConsent = false;
    bool operator==(const Setting&) const = default;
};

struct KnownImage {
    std::string reference;
    Tint tint;
    std::optional<std::string> defaultTag;
    std::vector<int64_t> ports;  // TCP
    std::vector<Setting> settings;
    std::optional<std::string> containerName;
    bool operator==(const KnownImage&) const = default;
};

const std::vector<KnownImage>& knownImages();
// Tags and digests play no part; Docker Hub names only as official images.
const KnownImage* knownImage(std::string_view reference);
// A Docker Hub card (namespace, name) or an image a card names on another registry.
const KnownImage* knownImage(std::string_view hubNamespace, std::string_view name, const std::optional<std::string>& registry);

// Where a default tag is asked for when the table has none: a registry's default tag (registry,
// repository) and Docker Hub's (namespace, name; none when Docker Hub names none). Both may throw
// their clients' failures, which pass on.
struct TagSources {
    std::function<std::string(const std::string& registry, const std::string& repository)> registry;
    std::function<std::optional<std::string>(const std::string& hubNamespace, const std::string& name)> dockerHub;
};
std::string defaultTag(std::string_view reference, const TagSources& sources);

}  // namespace brisel::ContainerGallery
