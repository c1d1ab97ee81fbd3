#pragma once
// Docker Hub's names for repositories: the namespace and name of a repository path, and of an image
// reference that names Docker Hub.
#include "app/containers/RegistryClient.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel {

// Docker Hub's failures as the user sees them; the value is never part of the text.
class DockerHubError : public std::runtime_error {
public:
    enum class Kind { rateLimited, other, unreachable };
    static DockerHubError rateLimited(std::optional<int64_t> retryAfter);
    static DockerHubError other(int status);
    static DockerHubError unreachable();
    Kind kind() const { return m_kind; }
    std::optional<int64_t> retryAfter() const { return m_retryAfter; }
    int status() const { return m_status; }
    bool operator==(const DockerHubError& other) const {
        return m_kind == other.m_kind && m_retryAfter == other.m_retryAfter && m_status == other.m_status;
    }

private:
    DockerHubError(Kind kind, std::optional<int64_t> retryAfter, int status, const char* text)
        : std::runtime_error(text), m_kind(kind), m_retryAfter(retryAfter), m_status(status) {}
    Kind m_kind;
    std::optional<int64_t> m_retryAfter;
    int m_status = 0;
};

}  // namespace brisel

namespace brisel::DockerHub {

using Fetcher = RegistryClient::Fetcher;

// One GET of Docker Hub's JSON: the body of a 2xx answer. Throws DockerHubError or dispatch::Cancelled.
std::string get(const std::string& url, const Fetcher& fetch = RegistryClient::sharedFetcher());
// The wait a 429 asks for: Retry-After in whole seconds, else x-ratelimit-reset (seconds since 1970)
// less `now`; never below 0.
std::optional<int64_t> waitSeconds(const http::Response& response, double now);

// One logo: its bytes, known not to exist, or no answer this time.
struct LogoAnswer {
    enum class Kind { data, missing, failed };
    Kind kind = Kind::failed;
    std::vector<uint8_t> data;
};
// The logo from the disk cache (a file named by the SHA-256 of the URL in `folder`), else from the
// network, kept in the cache when it is an image.
LogoAnswer fetchLogo(const std::string& url, const std::optional<std::filesystem::path>& folder,
                     const Fetcher& fetch = RegistryClient::sharedFetcher());
// The cache folder: the user's cache folder, "com.dravik.Brisel", "HubLogos".
std::filesystem::path logoFolder();

using Repository = std::pair<std::string, std::string>;  // namespace, name

// "nginx" → library/nginx, "bitnami/redis" → bitnami/redis; anything else (empty parts, three
// parts) → nothing.
std::optional<Repository> splitRepository(std::string_view text);
// The repository of a reference with its tag and digest dropped; nothing for another registry.
std::optional<Repository> repositoryOf(std::string_view reference);

}  // namespace brisel::DockerHub
