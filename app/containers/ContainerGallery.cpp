#include "app/containers/ContainerGallery.h"

#include "app/containers/DockerHub.h"
#include "app/containers/ImageLink.h"

namespace brisel::ContainerGallery {

namespace {

Setting password(std::string name, std::vector<std::string> alternatives) {
    return Setting{std::move(name), Setting::Password{}, true, std::move(alternatives), false};
}

const KnownImage* rowNamed(std::string_view reference) {
    for (const KnownImage& image : knownImages())
        if (image.reference == reference) return &image;
    return nullptr;
}

}  // namespace

const std::vector<KnownImage>& knownImages() {
    static const std::vector<KnownImage> table = {
        {"nginx", {0x009639, 0x0B7A33}, std::nullopt, {80}, {}, std::nullopt},
        {"postgres", {0x336791, 0x2B587D}, std::nullopt, {5432}, {password("POSTGRES_PASSWORD", {"POSTGRES_HOST_AUTH_METHOD"})}, std::nullopt},
        {"redis", {0xDC382D, 0xB52E25}, std::nullopt, {6379}, {}, std::nullopt},
        {"mysql", {0x4479A1, 0x3A6889}, std::nullopt, {3306},
         {password("MYSQL_ROOT_PASSWORD", {"MYSQL_ALLOW_EMPTY_PASSWORD", "MYSQL_RANDOM_ROOT_PASSWORD"})}, std::nullopt},
        {"mariadb", {0xA0694B, 0x83553C}, std::nullopt, {3306},
         {password("MARIADB_ROOT_PASSWORD",
                   {"MARIADB_ROOT_PASSWORD_HASH", "MARIADB_ROOT_PASSWORD_HASH_FILE", "MARIADB_ALLOW_EMPTY_ROOT_PASSWORD",
                    "MARIADB_RANDOM_ROOT_PASSWORD", "MYSQL_ROOT_PASSWORD", "MYSQL_ROOT_PASSWORD_FILE",
                    "MYSQL_ALLOW_EMPTY_PASSWORD", "MYSQL_RANDOM_ROOT_PASSWORD"})},
         std::nullopt},
        {"mongo", {0x00684A, 0x00563D}, std::nullopt, {27017}, {}, std::nullopt},
        {"rabbitmq", {0xFF6600, 0xD95700}, std::string("management"), {5672, 15672}, {}, std::nullopt},
        {"memcached", {0x4DB175, 0x3D9460}, std::nullopt, {11211}, {}, std::nullopt},
        {"httpd", {0xA81D55, 0x8C1846}, std::nullopt, {80}, {}, std::nullopt},
        {"adminer", {0x3C6EB4, 0x325D99}, std::nullopt, {8080}, {}, std::nullopt},
        {"registry", {0x2D7DD2, 0x2468B0}, std::nullopt, {5000}, {}, std::nullopt},
        {"ubuntu", {0xE95420, 0xC4461A}, std::nullopt, {}, {}, std::nullopt},
        {"mcr.microsoft.com/mssql/server",
         {0xCC2927, 0xA82220},
         std::nullopt,
         {1433},
         {Setting{"ACCEPT_EULA", std::string("Y"), true, {}, true},
          password("MSSQL_SA_PASSWORD", {"SA_PASSWORD", "MSSQL_SA_PASSWORD_FILE"})},
         std::string("mssql")},
    };
    return table;
}

const KnownImage* knownImage(std::string_view reference) {
    if (auto hub = DockerHub::repositoryOf(reference)) return hub->first == "library" ? rowNamed(hub->second) : nullptr;
    auto link = ImageLink::parse(reference, true);
    if (!link || !link->registry) return nullptr;
    return rowNamed(*link->registry + "/" + link->repository);
}

const KnownImage* knownImage(std::string_view hubNamespace, std::string_view name, const std::optional<std::string>& registry) {
    if (registry) {
        std::string path = hubNamespace.empty() ? std::string(name) : std::string(hubNamespace) + "/" + std::string(name);
        return rowNamed(*registry + "/" + path);
    }
    return hubNamespace == "library" ? rowNamed(name) : nullptr;
}

std::string defaultTag(std::string_view reference, const TagSources& sources) {
    if (const KnownImage* known = knownImage(reference); known && known->defaultTag) return *known->defaultTag;
    if (auto link = ImageLink::parse(reference, true); link && link->registry)
        return sources.registry(*link->registry, link->repository);
    auto hub = DockerHub::repositoryOf(reference);
    if (!hub) return "latest";
    return sources.dockerHub(hub->first, hub->second).value_or("latest");
}

}  // namespace brisel::ContainerGallery
