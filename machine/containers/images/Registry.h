#pragma once
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/RegistryTransport.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace brisel::containers {

// A client's registry credentials, for one request only: the engine keeps none.
struct RegistryAuth {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> identityToken;

    // The X-Registry-Auth header (base64 JSON, either alphabet, padding optional); anything
    // unusable gives no credentials.
    static RegistryAuth decodeHeader(const std::optional<std::string>& value);
};

// The registry client of one operation (a pull, a push, a sign-in check): the image, the client's
// credentials, the registry's address and the authorization the last sign-in gave.
class Registry {
public:
    // Bounds on what a registry may send into memory.
    static constexpr int64_t manifestLimit = 4 << 20;
    static constexpr int64_t configLimit = 8 << 20;

    struct Manifest {
        nlohmann::json json;
        std::string digest;
        std::string mediaType;
        int64_t size = 0;
        std::string data;
    };

    Registry(ImageName name, RegistryAuth auth, bool ignoringMirror);

    const ImageName& name() const { return m_name; }
    const std::string& base() const { return m_base; }
    const std::optional<std::string>& authorization() const { return m_authorization; }

    // One request below /v2/<repository>/ (or to `url`), signed in once after a 401 challenge;
    // registry refusals become Docker's wording. `uploadFile` sends a body from a file.
    RegistryTransport::Response request(const std::string& path, const std::string& method,
                                        const std::optional<std::string>& accept = std::nullopt,
                                        const std::optional<std::string>& url = std::nullopt,
                                        const std::set<long>& acceptedStatuses = {},
                                        const std::optional<std::filesystem::path>& uploadFile = std::nullopt,
                                        int64_t bodyLimit = manifestLimit);
    // Answers a WWW-Authenticate challenge by setting the authorization, or throws.
    void authenticate(const std::string& challenge);

    // A manifest or index by tag or digest. Its bytes must hash to the digest it is known by.
    Manifest fetchManifest(const std::string& reference);
    // The index entry for `platform`, preferring an exact or absent variant.
    static std::optional<nlohmann::json> selectManifest(const nlohmann::json& entries, const Platform& platform);
    // A config blob, checked against its digest.
    std::string fetchBlob(const std::string& digest);
    // A layer into `destination`, checked against its digest before it takes that name. A layer
    // with a stated size may not run past it.
    void downloadLayer(const std::string& digest, const std::filesystem::path& destination, int64_t statedSize,
                       const std::function<void(int64_t)>& progress, const std::function<bool()>& shouldStop);

    // Pushes: whether the registry has a blob, a monolithic upload, and a manifest under a tag (its
    // digest back).
    bool blobExists(const std::string& digest);
    void uploadBlob(const std::string& digest, const std::filesystem::path& file);
    std::string putManifest(const std::string& bytes, const std::string& contentType, const std::string& reference);

    // localhost, 127.x.y.z and [::1], with or without a port: reached over plain http.
    static bool isLocalRegistryHost(std::string_view text);
    static const std::string& manifestAcceptTypes();

private:
    [[noreturn]] void fail(long status, bool write) const;
    RegistryTransport::Response send(const RegistryTransport::Request& request) const;

    ImageName m_name;
    RegistryAuth m_auth;
    std::string m_base;
    std::optional<std::string> m_authorization;
};

// POST /auth: proves credentials by fetching a manifest with them.
nlohmann::json checkRegistryLogin(const nlohmann::json& body);

}  // namespace brisel::containers
