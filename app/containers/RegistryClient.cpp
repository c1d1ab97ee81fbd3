#include "app/containers/RegistryClient.h"

#include "app/containers/TextParts.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"
#include "foundation/Pattern.h"
#include "platform/http/URLError.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <memory>

#ifndef BRISEL_SHORT_VERSION
#define BRISEL_SHORT_VERSION ""
#endif

namespace brisel {

namespace {

constexpr std::string_view exampleImage = "mcr.microsoft.com/mssql/server:2022-latest.";

// A redirect the fetcher would not follow: it ends the request as refused, not as a failed transfer.
struct RedirectRefused {};

nlohmann::json parsed(const std::string& body) {
    try {
        return parseJSON(body, "the registry's answer");
    } catch (const FoundationError&) {
        return nullptr;
    }
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* text(const nlohmann::json* value) { return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr; }

struct URLParts {
    std::string scheme;
    std::string host;
};

std::optional<URLParts> urlParts(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    URLParts parts;
    char* value = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &value, 0) == CURLUE_OK && value) {
        parts.scheme = value;
        curl_free(value);
    }
    value = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &value, 0) == CURLUE_OK && value) {
        parts.host = value;
        curl_free(value);
    }
    return parts;
}

bool isLoopbackHost(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

RegistryError::RegistryError(Kind kind, std::string registry, std::string image, int status, const std::string& text)
    : std::runtime_error(text), m_kind(kind), m_registry(std::move(registry)), m_image(std::move(image)), m_status(status) {}

RegistryError RegistryError::notFound(const std::string& registry, const std::string& image) {
    return {Kind::notFound, registry, image, 0, registry + " has no image \xE2\x80\x9C" + image + "\xE2\x80\x9D. Check its name and tag."};
}
RegistryError RegistryError::denied(const std::string& registry, const std::string& image) {
    return {Kind::denied, registry, image, 0,
            registry + " wants an account for \xE2\x80\x9C" + image +
                "\xE2\x80\x9D, or doesn't have it. Brisel pulls public images. For a private one, sign in with "
                "\xE2\x80\x9C" "docker login\xE2\x80\x9D and run \xE2\x80\x9C" "docker pull\xE2\x80\x9D in Terminal."};
}
RegistryError RegistryError::unreachable(const std::string& registry) {
    return {Kind::unreachable, registry, "", 0, registry + " can't be reached. Check this Mac's connection, then try again."};
}
RegistryError RegistryError::other(const std::string& registry, int status) {
    return {Kind::other, registry, "", status,
            registry + " couldn't answer (" + std::to_string(status) + "). Try again in a moment."};
}
RegistryError RegistryError::notRegistry(const std::string& registry) {
    return {Kind::notRegistry, registry, "", 0,
            registry + " isn't a registry of container images. Paste the image's own name, as its docker pull command "
                       "gives it, such as " + std::string(exampleImage)};
}
RegistryError RegistryError::notLinux(const std::string& registry, const std::string& image) {
    return {Kind::notLinux, registry, image, 0,
            "\xE2\x80\x9C" + image + "\xE2\x80\x9D on " + registry + " is built for Windows only. Brisel runs Linux containers."};
}

std::string hubUserAgent() {
    const std::string version = BRISEL_SHORT_VERSION;
    return version.empty() ? "Brisel" : "Brisel/" + version;
}

const std::string& RegistryClient::manifestAccept() {
    static const std::string value =
        "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
        "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";
    return value;
}

RegistryClient::Fetcher RegistryClient::sharedFetcher() {
    return [](const http::Request& request) {
        static dispatch::Queue queue("com.dravik.Brisel.Registry");
        struct Shared {
            http::Fetched fetched;
            bool tooBig = false;
            bool refused = false;
            std::shared_ptr<http::DataTask> task;
            std::promise<std::exception_ptr> done;
        };
        auto shared = std::make_shared<Shared>();
        const bool fromLoopback = urlParts(request.url) && isLoopbackHost(urlParts(request.url)->host);
        http::Delegate delegate;
        delegate.response = [shared](const http::Response& response) {
            shared->fetched.response = response;
            return http::Disposition::proceed;
        };
        delegate.data = [shared](std::string_view bytes) {
            if (shared->tooBig) return;
            if (shared->fetched.body.size() + bytes.size() > answerLimit) {
                shared->tooBig = true;
                shared->task->cancel();
                return;
            }
            shared->fetched.body.append(bytes);
        };
        // A registry elsewhere can't send us to this machine's own services.
        delegate.redirect = [shared, fromLoopback](const http::Response&, http::Request& next) {
            auto target = urlParts(next.url);
            if (!target || (!fromLoopback && (target->scheme != "https" || isLoopbackHost(target->host)))) {
                shared->refused = true;
                return http::Disposition::cancel;
            }
            return http::Disposition::proceed;
        };
        delegate.completion = [shared](std::exception_ptr error) { shared->done.set_value(error); };
        auto future = shared->done.get_future();
        shared->task = http::Client::shared().dataTask(request, delegate, queue);
        shared->task->resume();
        std::exception_ptr error = future.get();
        shared->task.reset();
        if (shared->refused) throw RedirectRefused{};
        if (shared->tooBig) throw http::URLError(http::URLErrorCode::badServerResponse, "the answer is too large");
        if (error) std::rethrow_exception(error);
        return std::move(shared->fetched);
    };
}

std::string RegistryClient::scheme(const std::string& registry) {
    std::string first = registry.substr(0, registry.find(':'));
    if (first.empty()) first = registry;
    return first == "localhost" || first == "127.0.0.1" ? "http" : "https";
}

std::optional<std::string> RegistryClient::tokenURL(std::string_view challenge, const std::string& repository,
                                                    const std::string& registry) {
    std::string lowered(challenge.substr(0, std::min<size_t>(7, challenge.size())));
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lowered != "bearer ") return std::nullopt;
    static const Pattern parameter("([A-Za-z_]+)=\"([^\"]*)\"");
    std::map<std::string, std::string> parameters;
    for (const auto& groups : parameter.searchAll(challenge.substr(7))) {
        std::string name = *groups[1];
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        parameters[name] = *groups[2];
    }
    auto realm = parameters.find("realm");
    if (realm == parameters.end()) return std::nullopt;
    auto parts = urlParts(realm->second);
    if (!parts) return std::nullopt;
    // The realm is the registry's to name, but a token request goes only where a registry's own
    // service can be: https, or this machine's loopback for a registry on this machine.
    const bool loopbackRegistry = scheme(registry) == "http";
    const bool allowed = parts->scheme == "https" || (parts->scheme == "http" && loopbackRegistry && isLoopbackHost(parts->host));
    if (!allowed || parts->host.empty()) return std::nullopt;

    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, realm->second.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto append = [&](const std::string& item) {
        return curl_url_set(url.get(), CURLUPART_QUERY, item.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) == CURLUE_OK;
    };
    if (auto service = parameters.find("service"); service != parameters.end() && !append("service=" + service->second))
        return std::nullopt;
    auto scope = parameters.find("scope");
    if (!append("scope=" + (scope != parameters.end() ? scope->second : "repository:" + repository + ":pull"))) return std::nullopt;
    char* full = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full) return std::nullopt;
    std::string result(full);
    curl_free(full);
    return result;
}

std::optional<std::string> RegistryClient::nextPagePath(std::string_view link) {
    if (link.find("rel=\"next\"") == std::string_view::npos) return std::nullopt;
    size_t open = link.find('<'), close = link.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::string target(link.substr(open + 1, close - open - 1));
    if (target.starts_with("/")) return target;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    char* path = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || !path) return std::nullopt;
    std::string next(path);
    curl_free(path);
    char* query = nullptr;
    if (curl_url_get(url.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
        next += "?" + std::string(query);
        curl_free(query);
    }
    return next;
}

RegistryClient::Answer RegistryClient::send(const std::string& registry, const std::string& repository,
                                            const std::string& path, const std::optional<std::string>& accept,
                                            const std::string& image) const {
    const std::string address = scheme(registry) + "://" + registry + path;
    if (!urlParts(address) || urlParts(address)->host.empty()) throw RegistryError::notFound(registry, image);
    auto fetch = [&](http::Request request) {
        request.idleTimeout = std::chrono::seconds(15);
        request.resourceTimeout = std::chrono::seconds(60);
        request.setHeader("User-Agent", hubUserAgent());
        try {
            return m_fetch(request);
        } catch (const dispatch::Cancelled&) {
            throw;
        } catch (const RedirectRefused&) {
            throw RegistryError::denied(registry, image);
        } catch (...) {
            throw RegistryError::unreachable(registry);
        }
    };
    http::Request request;
    request.url = address;
    if (accept) request.setHeader("Accept", *accept);
    http::Fetched answer = fetch(request);

    if (answer.response.status == 401) {
        if (auto challenge = answer.response.header("WWW-Authenticate")) {
            if (auto token = tokenURL(*challenge, repository, registry)) {
                http::Request tokenRequest;
                tokenRequest.url = *token;
                http::Fetched tokenAnswer = fetch(tokenRequest);
                const nlohmann::json body = parsed(tokenAnswer.body);
                const std::string* value = text(member(body, "token"));
                if (!value) value = text(member(body, "access_token"));
                if (tokenAnswer.response.status != 200 || !value) throw RegistryError::denied(registry, image);
                http::Request again = request;
                again.setHeader("Authorization", "Bearer " + *value);
                answer = fetch(again);
            }
        }
    }
    const int status = answer.response.status;
    if (status >= 200 && status <= 299) return {std::move(answer.response), std::move(answer.body)};
    if (status == 401 || status == 403) throw RegistryError::denied(registry, image);
    if (status == 404) throw RegistryError::notFound(registry, image);
    throw RegistryError::other(registry, status);
}

std::vector<std::string> RegistryClient::tags(const std::string& registry, const std::string& repository) const {
    std::vector<std::string> collected;
    std::string path = "/v2/" + repository + "/tags/list?n=1000";
    for (int pages = 0;;) {
        Answer answer = send(registry, repository, path, std::nullopt, repository);
        const nlohmann::json body = parsed(answer.body);
        if (!body.is_object() || (!body.contains("name") && !body.contains("tags"))) throw RegistryError::notRegistry(registry);
        if (const nlohmann::json* list = member(body, "tags"); list && list->is_array())
            for (const auto& tag : *list)
                if (tag.is_string()) collected.push_back(tag.get<std::string>());
        auto link = answer.response.header("Link");
        auto next = link ? nextPagePath(*link) : std::nullopt;
        if (!next || ++pages == 50) break;
        path = *next;
    }
    return collected;
}

std::vector<std::string> RegistryClient::platforms(const std::string& registry, const std::string& repository,
                                                   const std::string& reference) const {
    const std::string image = repository + ":" + reference;
    Answer answer = send(registry, repository, "/v2/" + repository + "/manifests/" + reference, manifestAccept(), image);
    const nlohmann::json body = parsed(answer.body);
    if (!body.is_object() || !body.contains("schemaVersion") ||
        !(body.contains("manifests") || body.contains("config") || body.contains("fsLayers")))
        throw RegistryError::notRegistry(registry);
    if (const nlohmann::json* manifests = member(body, "manifests");
        manifests && manifests->is_array() && std::all_of(manifests->begin(), manifests->end(), [](const auto& e) { return e.is_object(); })) {
        std::vector<std::string> found;
        for (const auto& entry : *manifests) {
            const nlohmann::json* platform = member(entry, "platform");
            const std::string* os = platform ? text(member(*platform, "os")) : nullptr;
            const std::string* architecture = platform ? text(member(*platform, "architecture")) : nullptr;
            if (os && *os == "linux" && architecture && *architecture != "unknown" &&
                std::find(found.begin(), found.end(), *architecture) == found.end())
                found.push_back(*architecture);
        }
        if (found.empty()) throw RegistryError::notLinux(registry, image);
        return found;
    }
    if (const std::string* architecture = text(member(body, "architecture"))) return {*architecture};
    if (const nlohmann::json* config = member(body, "config"))
        if (const std::string* digest = text(member(*config, "digest"))) {
            Answer blob = send(registry, repository, "/v2/" + repository + "/blobs/" + *digest, std::nullopt, image);
            const nlohmann::json configuration = parsed(blob.body);
            const std::string* architecture = text(member(configuration, "architecture"));
            if (!architecture) throw RegistryError::notRegistry(registry);
            const std::string* os = text(member(configuration, "os"));
            if (os && *os != "linux") throw RegistryError::notLinux(registry, image);
            return {*architecture};
        }
    throw RegistryError::notRegistry(registry);
}

std::pair<std::string, std::vector<std::string>> RegistryClient::defaultTag(const std::string& registry,
                                                                            const std::string& repository) const {
    try {
        return {"latest", platforms(registry, repository, "latest")};
    } catch (const RegistryError& error) {
        if (error.kind() != RegistryError::Kind::notFound) throw;
    }
    std::vector<std::string> ordered = orderedTags(tags(registry, repository), std::nullopt);
    if (ordered.empty()) throw RegistryError::notFound(registry, repository);
    return {ordered.front(), platforms(registry, repository, ordered.front())};
}

std::vector<std::string> RegistryClient::orderedTags(const std::vector<std::string>& tags, const std::optional<std::string>& first) {
    static const Pattern signature("sha256-[0-9a-f]{64}(\\.(sig|att|sbom))?");
    std::vector<std::string> kept;
    for (const std::string& tag : tags)
        if (!signature.matchWhole(tag)) kept.push_back(tag);

    // The user's own order of names, highest first.
    std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return localizedStandardCompare(a, b) > 0; });

    auto numeric = [](char c) { return c >= '0' && c <= '9'; };
    std::vector<std::string> firsts, latest, versions, rest;
    for (std::string& tag : kept) {
        if (first && tag == *first) firsts.push_back(std::move(tag));
        else if (tag.find("latest") != std::string::npos) latest.push_back(std::move(tag));
        else if (!tag.empty() && (numeric(tag[0]) || (tag[0] == 'v' && tag.size() > 1 && numeric(tag[1]))))
            versions.push_back(std::move(tag));
        else rest.push_back(std::move(tag));
    }
    std::vector<std::string> ordered = std::move(firsts);
    for (auto* group : {&latest, &versions, &rest}) ordered.insert(ordered.end(), group->begin(), group->end());
    return ordered;
}

}  // namespace brisel
