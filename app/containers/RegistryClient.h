#pragma once
// What the gallery needs to know of a public image straight from its registry (the OCI distribution
// API): its tags, the Linux architectures of a reference, and the tag to offer when none was named.
// Anonymous only: a registry's own pull token is fetched when it asks for one, the user's
// credentials never. Every call blocks its thread; callers run it off the main thread.
#include "platform/http/Client.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel {

class RegistryError : public std::runtime_error {
public:
    enum class Kind { notFound, denied, unreachable, other, notRegistry, notLinux };

    static RegistryError notFound(const std::string& registry, const std::string& image);
    static RegistryError denied(const std::string& registry, const std::string& image);
    static RegistryError unreachable(const std::string& registry);
    static RegistryError other(const std::string& registry, int status);
    static RegistryError notRegistry(const std::string& registry);
    static RegistryError notLinux(const std::string& registry, const std::string& image);

    Kind kind() const { return m_kind; }
    const std::string& registry() const { return m_registry; }
    const std::string& image() const { return m_image; }
    int status() const { return m_status; }
    bool operator==(const RegistryError& other) const {
        return m_kind == other.m_kind && m_registry == other.m_registry && m_image == other.m_image && m_status == other.m_status;
    }

private:
    RegistryError(Kind kind, std::string registry, std::string image, int status, const std::string& text);
    Kind m_kind;
    std::string m_registry;
    std::string m_image;
    int m_status;
};

// The user agent of the system's requests to Docker Hub and registries: "Brisel/" and the version.
std::string hubUserAgent();

class RegistryClient {
public:
    // One GET: the whole answer, or http::URLError for a failed transfer (dispatch::Cancelled passes).
    using Fetcher = std::function<http::Fetched(const http::Request&)>;
    // Answers of registries, token services included, are cut off here: more is a failed transfer.
    static constexpr size_t answerLimit = size_t(8) << 20;

    // The shared web client, with the answer limit, and redirects held to what the request's own
    // address may reach (a registry elsewhere can't send us to this machine's loopback).
    static Fetcher sharedFetcher();
    explicit RegistryClient(Fetcher fetcher = sharedFetcher()) : m_fetch(std::move(fetcher)) {}

    // Every tag of every page (at most 50 pages), in page order. Throws RegistryError.
    std::vector<std::string> tags(const std::string& registry, const std::string& repository) const;
    // The Linux architectures of the reference, never empty. Throws RegistryError.
    std::vector<std::string> platforms(const std::string& registry, const std::string& repository,
                                       const std::string& reference) const;
    // "latest" when it exists, else the first of the ordered tags; with its architectures.
    std::pair<std::string, std::vector<std::string>> defaultTag(const std::string& registry, const std::string& repository) const;

    static std::vector<std::string> orderedTags(const std::vector<std::string>& tags, const std::optional<std::string>& first);
    static std::string scheme(const std::string& registry);
    // The token service's URL from a Bearer challenge. Only https is asked, or http on this machine's
    // loopback when the registry itself is a loopback one: a realm elsewhere is never sent to.
    static std::optional<std::string> tokenURL(std::string_view challenge, const std::string& repository,
                                               const std::string& registry);
    static std::optional<std::string> nextPagePath(std::string_view link);
    static const std::string& manifestAccept();

private:
    struct Answer {
        http::Response response;
        std::string body;
    };
    Answer send(const std::string& registry, const std::string& repository, const std::string& path,
                const std::optional<std::string>& accept, const std::string& image) const;
    Fetcher m_fetch;
};

}  // namespace brisel
