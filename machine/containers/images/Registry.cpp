#include "machine/containers/images/Registry.h"

#include "foundation/Base64.h"
#include "foundation/SHA.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/images/BlobFiles.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

namespace brisel::containers {

namespace fs = std::filesystem;

namespace {

std::string sha256Text(std::string_view bytes) {
    return "sha256:" + shaHex(SHAAlgorithm::sha256, bytes);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host (and port) part of an absolute http(s) address, or nothing.
std::optional<std::string> hostOf(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    std::string rest = url.substr(scheme + 3);
    auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
    return authority;
}

std::string hostWithoutPort(const std::string& authority) {
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        return close == std::string::npos ? authority : authority.substr(0, close + 1);
    }
    auto colon = authority.find(':');
    return colon == std::string::npos || authority.find(':', colon + 1) != std::string::npos ? authority
                                                                                              : authority.substr(0, colon);
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

std::string basicCredentials(const RegistryAuth& auth) {
    std::string pair = auth.username.value_or("") + ":" + auth.password.value_or("");
    return "Basic " + base64Encode(std::string_view(pair));
}

}  // namespace

RegistryAuth RegistryAuth::decodeHeader(const std::optional<std::string>& value) {
    RegistryAuth auth;
    if (!value) return auth;
    std::string text = *value;
    for (auto& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    if (text.empty()) return auth;
    while (text.size() % 4 != 0) text += '=';
    std::vector<uint8_t> bytes;
    try {
        bytes = base64Decode(text);
    } catch (const std::exception&) {
        return auth;
    }
    if (bytes.empty()) return auth;
    auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!document.is_object()) return auth;
    if (auto found = document.find("username"); found != document.end() && found->is_string() && !found->get<std::string>().empty())
        auth.username = found->get<std::string>();
    if (auto found = document.find("password"); found != document.end() && found->is_string())
        auth.password = found->get<std::string>();
    if (auto found = document.find("identitytoken");
        found != document.end() && found->is_string() && !found->get<std::string>().empty())
        auth.identityToken = found->get<std::string>();
    return auth;
}

const std::string& Registry::manifestAcceptTypes() {
    static const std::string types =
        "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
        "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";
    return types;
}

bool Registry::isLocalRegistryHost(std::string_view text) {
    std::string host;
    if (text.starts_with("[")) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(text.substr(1, close - 1));
    } else {
        auto colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) return false;
        host = std::string(text.substr(0, colon));
    }
    host = lower(host);
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

Registry::Registry(ImageName name, RegistryAuth auth, bool ignoringMirror) : m_name(std::move(name)), m_auth(std::move(auth)) {
    if (m_name.isDefaultRegistry()) {
        const char* mirror = ignoringMirror ? nullptr : std::getenv("BRISEL_DOCKERHUB_MIRROR");
        m_base = mirror && *mirror ? "http://" + std::string(mirror) : "https://" + std::string(defaultRegistryAPIHost);
    } else {
        m_base = (isLocalRegistryHost(m_name.registry) ? "http://" : "https://") + m_name.registry;
    }
}

RegistryTransport::Response Registry::send(const RegistryTransport::Request& request) const {
    try {
        return RegistryTransport::perform(request);
    } catch (const RegistryTransport::Failure& failure) {
        if (failure.kind == RegistryTransport::Failure::Kind::tooLarge)
            throw ContainerError(500, "The registry " + m_name.registry + " sent more than Brisel takes for " +
                                          m_name.reference() + ".");
        throw ContainerError(500, "The registry " + m_name.registry + " can't be reached: " + failure.what());
    }
}

void Registry::fail(long status, bool write) const {
    if (status == 401 || status == 403) {
        if (!write)
            throw ContainerError(404, "pull access denied for " + m_name.familiarName() +
                                          ", repository does not exist or may require 'docker login'");
        throw ContainerError(403, "denied: requested access to the resource is denied; docker login " +
                                      (m_name.isDefaultRegistry() ? std::string() : m_name.registry) +
                                      " with an account that can push to " + m_name.familiarName());
    }
    if (status == 404) {
        if (!write) throw ContainerError(404, "manifest for " + m_name.reference() + " not found: manifest unknown");
        throw ContainerError(404, "The registry " + m_name.registry + " has no repository " + m_name.familiarName() +
                                      " to push to.");
    }
    if (status == 429) throw ContainerError(500, "toomanyrequests: the registry limits pulls; try again later, or docker login");
    throw ContainerError(500, "The registry answered " + std::to_string(status) + " for " + m_name.reference() + ".");
}

RegistryTransport::Response Registry::request(const std::string& path, const std::string& method,
                                              const std::optional<std::string>& accept,
                                              const std::optional<std::string>& url, const std::set<long>& acceptedStatuses,
                                              const std::optional<fs::path>& uploadFile, int64_t bodyLimit) {
    bool write = method != "GET" && method != "HEAD";
    for (int attempt = 0; attempt < 2; ++attempt) {
        RegistryTransport::Request exchange;
        exchange.method = method;
        exchange.url = url ? *url : m_base + "/v2/" + m_name.repository + "/" + path;
        exchange.bodyLimit = bodyLimit;
        if (accept) exchange.headers.push_back("Accept: " + *accept);
        // The registry's authorization goes to the registry's own host only: an address it names on
        // another host (an upload location, a blob store) gets none.
        bool sameHost = !url || hostOf(*url) == hostOf(m_base);
        if (m_authorization && sameHost) exchange.headers.push_back("Authorization: " + *m_authorization);
        if (uploadFile) {
            exchange.uploadFile = uploadFile;
            exchange.headers.push_back("Content-Type: application/octet-stream");
        } else if (method == "PUT" || method == "POST" || method == "PATCH") {
            exchange.body = "";
        }
        auto response = send(exchange);
        if (response.status == 401 && attempt == 0) {
            auto challenge = response.headers.find("www-authenticate");
            if (challenge != response.headers.end()) {
                authenticate(challenge->second);
                continue;
            }
        }
        if ((response.status >= 200 && response.status <= 299) || acceptedStatuses.count(response.status)) return response;
        fail(response.status, write);
    }
    fail(401, write);
}

void Registry::authenticate(const std::string& challenge) {
    std::string lowered = lower(challenge);
    if (lowered.starts_with("basic")) {
        if (!m_auth.username)
            throw ContainerError(401, "pull access denied for " + m_name.familiarName() +
                                          ": the registry needs an account; docker login " + m_name.registry + " first");
        m_authorization = basicCredentials(m_auth);
        return;
    }
    if (!lowered.starts_with("bearer ")) {
        throw ContainerError(500, "The registry asks for a sign-in Brisel doesn't know: " + challenge.substr(0, 60));
    }
    // key="value" pairs; a later key replaces an earlier one.
    std::map<std::string, std::string> parameters;
    size_t at = 7;
    while (at < challenge.size()) {
        size_t keyStart = at;
        while (keyStart < challenge.size() && !(std::isalnum(static_cast<unsigned char>(challenge[keyStart])) || challenge[keyStart] == '_'))
            ++keyStart;
        size_t keyEnd = keyStart;
        while (keyEnd < challenge.size() && (std::isalnum(static_cast<unsigned char>(challenge[keyEnd])) || challenge[keyEnd] == '_'))
            ++keyEnd;
        if (keyEnd + 1 < challenge.size() && challenge[keyEnd] == '=' && challenge[keyEnd + 1] == '"') {
            size_t close = challenge.find('"', keyEnd + 2);
            if (close == std::string::npos) break;
            parameters[challenge.substr(keyStart, keyEnd - keyStart)] = challenge.substr(keyEnd + 2, close - keyEnd - 2);
            at = close + 1;
        } else {
            at = keyEnd + 1;
        }
    }
    auto realm = parameters.find("realm");
    auto realmHost = realm == parameters.end() ? std::nullopt : hostOf(realm->second);
    if (!realmHost || !(realm->second.starts_with("http://") || realm->second.starts_with("https://")))
        throw ContainerError(500, "The registry's sign-in has no address.");
    std::string address = realm->second.substr(0, realm->second.find_first_of("?#"));
    auto encode = [](const std::string& text) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '/') out += char(c);
            else out += std::string("%") + hex[c >> 4] + hex[c & 15];
        }
        return out;
    };
    auto service = parameters.find("service");
    address += service == parameters.end() ? "?service" : "?service=" + encode(service->second);
    auto scope = parameters.find("scope");
    address += "&scope=" + encode(scope != parameters.end() ? scope->second : "repository:" + m_name.repository + ":pull");

    RegistryTransport::Request exchange;
    exchange.url = address;
    exchange.bodyLimit = 1 << 20;
    // Credentials travel only to a token service over https, or on this machine's loopback.
    bool safeRealm = realm->second.starts_with("https://") || isLocalRegistryHost(hostWithoutPort(*realmHost));
    if (m_auth.username && safeRealm) exchange.headers.push_back("Authorization: " + basicCredentials(m_auth));
    auto response = send(exchange);
    if (response.status == 200 && !response.body.empty()) {
        auto document = nlohmann::json::parse(response.body, nullptr, false);
        if (document.is_object()) {
            auto token = document.contains("token") ? document.find("token") : document.find("access_token");
            if (token != document.end() && token->is_string()) {
                m_authorization = "Bearer " + token->get<std::string>();
                return;
            }
        }
    }
    throw ContainerError(401, "The registry refused the sign-in for " + m_name.familiarName() + ".");
}

Registry::Manifest Registry::fetchManifest(const std::string& reference) {
    auto response = request("manifests/" + reference, "GET", manifestAcceptTypes());
    Manifest manifest;
    manifest.json = nlohmann::json::parse(response.body, nullptr, false);
    if (response.body.empty() || manifest.json.is_discarded() || !manifest.json.is_object())
        throw ContainerError(500, "The registry's manifest isn't JSON.");
    // The digest a manifest is known by is that of its bytes: one asked for by digest must have it,
    // and a registry's own claim must agree with it.
    std::string computed = sha256Text(response.body);
    bool byDigest = reference.starts_with("sha256:");
    auto claimed = response.headers.find("docker-content-digest");
    if ((byDigest && computed != reference) ||
        (claimed != response.headers.end() && claimed->second.starts_with("sha256:") && claimed->second != computed))
        throw ContainerError(500, "The registry sent manifest " + (byDigest ? reference : m_name.reference()) +
                                      " with the wrong contents.");
    manifest.digest = computed;
    auto type = response.headers.find("content-type");
    manifest.mediaType = type == response.headers.end() ? "" : type->second;
    manifest.size = int64_t(response.body.size());
    manifest.data = std::move(response.body);
    return manifest;
}

std::optional<nlohmann::json> Registry::selectManifest(const nlohmann::json& entries, const Platform& platform) {
    std::vector<const nlohmann::json*> candidates;
    if (entries.is_array())
        for (const auto& entry : entries)
            if (platform.matches(entry)) candidates.push_back(&entry);
    if (candidates.empty()) return std::nullopt;
    auto variantOf = [](const nlohmann::json& entry) -> std::optional<std::string> {
        const auto& described = entry["platform"];
        auto variant = described.find("variant");
        if (variant == described.end() || !variant->is_string()) return std::nullopt;
        return variant->get<std::string>();
    };
    for (const auto* candidate : candidates) {
        auto variant = variantOf(*candidate);
        if (platform.variant ? variant == platform.variant : (!variant || *variant == "v8")) return *candidate;
    }
    return *candidates.front();
}

std::string Registry::fetchBlob(const std::string& digest) {
    auto response = request("blobs/" + digest, "GET", std::nullopt, std::nullopt, {}, std::nullopt, configLimit);
    if (sha256Text(response.body) != digest)
        throw ContainerError(500, "The registry sent " + digest + " with the wrong contents.");
    return std::move(response.body);
}

void Registry::downloadLayer(const std::string& digest, const fs::path& destination, int64_t statedSize,
                             const std::function<void(int64_t)>& progress, const std::function<bool()>& shouldStop) {
    fs::path part = destination.parent_path() / ("." + destination.filename().string() + "." + randomSuffix().substr(0, 8) + ".part");
    struct Cleanup {
        fs::path file;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } cleanup{part};
    for (int attempt = 0; attempt < 2; ++attempt) {
        RegistryTransport::Request exchange;
        exchange.url = m_base + "/v2/" + m_name.repository + "/blobs/" + digest;
        if (m_authorization) exchange.headers.push_back("Authorization: " + *m_authorization);
        exchange.downloadTo = part;
        exchange.followRedirects = true;
        exchange.bodyLimit = statedSize > 0 ? statedSize : (int64_t(1) << 40);
        exchange.progress = progress;
        exchange.shouldStop = shouldStop;
        RegistryTransport::Response response;
        try {
            response = RegistryTransport::perform(exchange);
        } catch (const RegistryTransport::Failure& failure) {
            if (failure.kind == RegistryTransport::Failure::Kind::stopped)
                throw ContainerError(499, "The download of " + digest + " was stopped.");
            if (failure.kind == RegistryTransport::Failure::Kind::tooLarge)
                throw ContainerError(500, "The registry sent layer " + digest + " with the wrong contents.");
            throw ContainerError(500, "The registry " + m_name.registry + " can't be reached: " + failure.what());
        }
        if (response.status == 401 && attempt == 0) {
            auto challenge = response.headers.find("www-authenticate");
            if (challenge != response.headers.end()) {
                authenticate(challenge->second);
                continue;
            }
        }
        if (response.status >= 200 && response.status <= 299) {
            if ("sha256:" + fileDigest(part) != digest)
                throw ContainerError(500, "The registry sent layer " + digest + " with the wrong contents.");
            moveIntoPlace(part, destination);
            return;
        }
        fail(response.status, false);
    }
    fail(401, false);
}

bool Registry::blobExists(const std::string& digest) {
    return request("blobs/" + digest, "HEAD", std::nullopt, std::nullopt, {404}).status == 200;
}

void Registry::uploadBlob(const std::string& digest, const fs::path& file) {
    auto opened = request("blobs/uploads/", "POST");
    auto location = opened.headers.find("location");
    std::string url = location == opened.headers.end() ? "" : location->second;
    if (url.starts_with("/")) url = m_base + url;
    if (!hostOf(url) || !(url.starts_with("http://") || url.starts_with("https://")))
        throw ContainerError(500, "The registry " + m_name.registry + " gave no address for the upload.");
    url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
    (void)request("", "PUT", std::nullopt, url, {}, file);
}

std::string Registry::putManifest(const std::string& bytes, const std::string& contentType, const std::string& reference) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        RegistryTransport::Request exchange;
        exchange.method = "PUT";
        exchange.url = m_base + "/v2/" + m_name.repository + "/manifests/" + reference;
        exchange.body = bytes;
        exchange.bodyLimit = 1 << 20;
        exchange.headers.push_back("Content-Type: " + contentType);
        if (m_authorization) exchange.headers.push_back("Authorization: " + *m_authorization);
        auto response = send(exchange);
        if (response.status == 401 && attempt == 0) {
            auto challenge = response.headers.find("www-authenticate");
            if (challenge != response.headers.end()) {
                authenticate(challenge->second);
                continue;
            }
        }
        if (response.status >= 200 && response.status <= 299) {
            auto digest = response.headers.find("docker-content-digest");
            return digest != response.headers.end() ? digest->second : sha256Text(bytes);
        }
        fail(response.status, true);
    }
    fail(401, true);
}

nlohmann::json checkRegistryLogin(const nlohmann::json& body) {
    auto text = [&](const char* key) -> std::string {
        auto found = body.find(key);
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    std::string address = text("serveraddress");
    std::string server;
    if (address.empty() || address.find(defaultRegistryDomain) != std::string::npos) {
        server = std::string(defaultRegistryDomain);
    } else {
        // The host and its port: a registry on another port than 443 is still that registry.
        auto host = hostOf(address.find("://") == std::string::npos ? "https://" + address : address);
        server = host ? *host : address;
    }
    std::string probe = server == defaultRegistryDomain ? "library/hello-world" : server + "/library/hello-world";
    RegistryAuth auth;
    if (body.contains("username") && body["username"].is_string() && !text("username").empty()) auth.username = text("username");
    if (body.contains("password") && body["password"].is_string()) auth.password = text("password");
    try {
        Registry registry(ImageName::parse(probe), auth, false);
        // A sign-in is proven by the registry letting us in, whether or not the probe image exists.
        (void)registry.request("manifests/latest", "GET", Registry::manifestAcceptTypes(), std::nullopt, {404});
    } catch (const std::exception&) {
        throw ContainerError(401, "Get \"https://" + server + "/v2/\": unauthorized: incorrect username or password");
    }
    return {{"Status", "Login Succeeded"}, {"IdentityToken", ""}};
}

}  // namespace brisel::containers
