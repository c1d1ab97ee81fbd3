#include "app/containers/DockerHub.h"

#include "app/containers/ContainerPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/SHA.h"
#include "platform/http/URLError.h"

#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace brisel {

DockerHubError DockerHubError::rateLimited(std::optional<int64_t> retryAfter) {
    return {Kind::rateLimited, retryAfter, 0, "Docker Hub asks Brisel to wait a minute. Try again then."};
}
DockerHubError DockerHubError::other(int status) {
    return {Kind::other, std::nullopt, status, "Docker Hub couldn't answer. Try again in a moment."};
}
DockerHubError DockerHubError::unreachable() {
    return {Kind::unreachable, std::nullopt, 0, "Docker Hub can't be reached. Check this Mac's connection, then try again."};
}

}  // namespace brisel

namespace brisel::DockerHub {

namespace {

http::Fetched send(const Fetcher& fetch, http::Request request) {
    request.idleTimeout = std::chrono::seconds(15);
    request.resourceTimeout = std::chrono::seconds(60);
    request.setHeader("User-Agent", hubUserAgent());
    return fetch(request);
}

}  // namespace

std::string get(const std::string& url, const Fetcher& fetch) {
    http::Request request;
    request.url = url;
    request.setHeader("Accept", "application/json");
    http::Fetched answer;
    try {
        answer = send(fetch, request);
    } catch (const dispatch::Cancelled&) {
        throw;
    } catch (const http::URLError& error) {
        if (error.code() == http::URLErrorCode::cancelled) throw dispatch::Cancelled();
        throw DockerHubError::unreachable();
    } catch (...) {
        throw DockerHubError::unreachable();
    }
    const int status = answer.response.status;
    if (status >= 200 && status <= 299) return std::move(answer.body);
    if (status == 429) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        throw DockerHubError::rateLimited(waitSeconds(answer.response, now));
    }
    throw DockerHubError::other(status);
}

std::optional<int64_t> waitSeconds(const http::Response& response, double now) {
    if (auto retry = response.header("Retry-After")) {
        std::string_view text(*retry);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int64_t seconds = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size())
            return std::max<int64_t>(seconds, 0);
    }
    if (auto reset = response.header("x-ratelimit-reset")) {
        char* end = nullptr;
        const double at = std::strtod(reset->c_str(), &end);
        if (end != reset->c_str() && !reset->empty() && (*reset)[0] != ' ' && std::isfinite(at)) {
            const double wait = std::ceil(at - now);
            // A reset that is not finite or too far off to count gives no wait.
            if (wait >= 9.2e18) return std::nullopt;
            return std::max<int64_t>(int64_t(std::max(wait, -1.0)), 0);
        }
    }
    return std::nullopt;
}

std::filesystem::path logoFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path base = cache && *cache == '/' ? std::filesystem::path(cache) : userHomeFolder() / ".cache";
    return base / "com.dravik.Brisel" / "HubLogos";
}

LogoAnswer fetchLogo(const std::string& url, const std::optional<std::filesystem::path>& folder, const Fetcher& fetch) {
    std::optional<std::filesystem::path> file;
    if (folder) {
        file = *folder / shaHex(SHAAlgorithm::sha256, url);
        std::ifstream in(*file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (!bytes.empty()) return {LogoAnswer::Kind::data, std::move(bytes)};
    }
    http::Request request;
    request.url = url;
    http::Fetched answer;
    try {
        answer = send(fetch, request);
    } catch (const dispatch::Cancelled&) {
        throw;
    } catch (...) {
        return {LogoAnswer::Kind::failed, {}};
    }
    const int status = answer.response.status;
    if (status == 200) {
        const std::string type = answer.response.header("Content-Type").value_or("");
        if (!type.starts_with("image/") || answer.body.empty()) return {LogoAnswer::Kind::missing, {}};
        if (file) {
            std::error_code ignored;
            std::filesystem::create_directories(*folder, ignored);
            try {
                writeFileAtomically(*file, answer.body);
            } catch (const std::exception&) {
                // the cache is best effort: the logo is downloaded again next time
            }
        }
        return {LogoAnswer::Kind::data, std::vector<uint8_t>(answer.body.begin(), answer.body.end())};
    }
    if (status == 403 || status == 404 || status == 410) return {LogoAnswer::Kind::missing, {}};
    return {LogoAnswer::Kind::failed, {}};
}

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
