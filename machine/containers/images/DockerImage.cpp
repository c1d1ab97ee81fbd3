#include "machine/containers/images/DockerImage.h"

#include "foundation/ISO8601.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/images/ImageName.h"

#include <charconv>
#include <chrono>

namespace brisel::containers {

namespace {

std::vector<std::string> strings(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string stringOr(const nlohmann::json& object, const char* key, std::string fallback) {
    if (!object.is_object()) return fallback;
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Whole seconds since 1970 of a stored time; 0 when it can't be read.
int64_t secondsOf(const std::string& text) {
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return int64_t(number);
    auto date = parseISO8601(text);
    if (!date) {
        // Config times carry nanoseconds ("…05.123456789Z"): read them to the millisecond.
        auto dot = text.find('.');
        auto zone = text.find_first_of("Z+-", dot == std::string::npos ? 0 : dot);
        if (dot != std::string::npos && zone != std::string::npos) date = parseISO8601(text.substr(0, dot) + text.substr(zone));
    }
    if (!date) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
}

}  // namespace

std::optional<DockerImage> DockerImage::fromRecord(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    auto id = record.find("Id");
    auto document = record.find("Document");
    if (id == record.end() || !id->is_string() || document == record.end() || !document->is_object()) return std::nullopt;
    DockerImage image;
    image.id = id->get<std::string>();
    image.document = *document;
    image.repoTags = strings(record.value("RepoTags", nlohmann::json()));
    image.repoDigests = strings(record.value("RepoDigests", nlohmann::json()));
    image.created = stringOr(record, "Created", "0001-01-01T00:00:00Z");
    image.architecture = stringOr(record, "Architecture", hostArchitecture());
    image.os = stringOr(record, "Os", "linux");
    if (auto variant = record.find("Variant"); variant != record.end() && variant->is_string())
        image.variant = variant->get<std::string>();
    if (auto size = record.find("Size"); size != record.end() && size->is_number())
        image.size = size->is_number_integer() ? size->get<int64_t>() : int64_t(size->get<double>());
    image.layers = strings(record.value("Layers", nlohmann::json()));
    image.parent = stringOr(record, "Parent", "");
    image.documents = strings(record.value("Documents", nlohmann::json()));
    if (auto tags = record.find("TagDocuments"); tags != record.end() && tags->is_object()) {
        for (const auto& [key, value] : tags->items())
            if (value.is_string()) image.tagDocuments[key] = value.get<std::string>();
    }
    return image;
}

nlohmann::json DockerImage::record() const {
    nlohmann::json out = {{"Id", id},     {"RepoTags", repoTags},         {"RepoDigests", repoDigests},
                          {"Created", created}, {"Architecture", architecture}, {"Os", os},
                          {"Size", size}, {"Document", document},          {"Layers", layers}};
    if (variant) out["Variant"] = *variant;
    if (!parent.empty()) out["Parent"] = parent;
    if (!documents.empty()) out["Documents"] = documents;
    if (!tagDocuments.empty()) out["TagDocuments"] = tagDocuments;
    return out;
}

DockerImage DockerImage::fromConfig(const std::string& configBytes, std::string id, const std::vector<ImageName>& names,
                                    std::vector<std::string> repoDigests, std::vector<std::string> layers, int64_t size) {
    auto config = nlohmann::json::parse(configBytes, nullptr, false);
    if (configBytes.empty() || !config.is_object()) throw ContainerError(500, "The image's config isn't JSON.");
    DockerImage image;
    image.id = std::move(id);
    for (const auto& name : names) image.repoTags.push_back(name.reference());
    image.repoDigests = std::move(repoDigests);
    image.layers = std::move(layers);
    image.size = size;
    image.document = std::move(config);
    image.created = stringOr(image.document, "created",
                             formatISO8601(std::chrono::system_clock::now(), ISO8601Fraction::milliseconds));
    image.architecture = stringOr(image.document, "architecture", hostArchitecture());
    image.os = stringOr(image.document, "os", "linux");
    if (auto variant = image.document.find("variant"); variant != image.document.end() && variant->is_string())
        image.variant = variant->get<std::string>();
    return image;
}

std::string DockerImage::imageKey() const {
    return id.size() > 7 ? id.substr(7, 24) : id;
}

nlohmann::json DockerImage::config() const {
    auto found = document.find("config");
    return found != document.end() && found->is_object() ? *found : nlohmann::json::object();
}

std::map<std::string, std::string> DockerImage::labels() const {
    std::map<std::string, std::string> out;
    auto configuration = config();
    auto found = configuration.find("Labels");
    if (found == configuration.end() || !found->is_object()) return out;
    for (const auto& [key, value] : found->items()) {
        if (!value.is_string()) return {};
        out[key] = value.get<std::string>();
    }
    return out;
}

nlohmann::json DockerImage::summary() const {
    return {{"Id", id},
            {"ParentId", parent},
            {"RepoTags", repoTags},
            {"RepoDigests", repoDigests},
            {"Created", secondsOf(created)},
            {"Size", size},
            {"SharedSize", -1},
            {"VirtualSize", size},
            {"Labels", labels()},
            {"Containers", -1}};
}

nlohmann::json DockerImage::inspect() const {
    auto rootfs = document.find("rootfs");
    nlohmann::json diffIDs = nlohmann::json::array();
    if (rootfs != document.end() && rootfs->is_object() && rootfs->contains("diff_ids")) diffIDs = (*rootfs)["diff_ids"];
    nlohmann::json out = {{"Id", id},
                          {"RepoTags", repoTags},
                          {"RepoDigests", repoDigests},
                          {"Parent", parent},
                          {"Comment", stringOr(document, "comment", "")},
                          {"Created", created},
                          {"DockerVersion", ""},
                          {"Author", stringOr(document, "author", "")},
                          {"Config", config()},
                          {"Architecture", architecture},
                          {"Os", os},
                          {"Size", size},
                          {"VirtualSize", size},
                          {"GraphDriver", {{"Name", "overlayfs"}, {"Data", nullptr}}},
                          {"RootFS", {{"Type", "layers"}, {"Layers", diffIDs}}},
                          {"Metadata", {{"LastTagTime", "0001-01-01T00:00:00Z"}}}};
    if (variant) out["Variant"] = *variant;
    return out;
}

nlohmann::json DockerImage::history() const {
    nlohmann::json out = nlohmann::json::array();
    auto found = document.find("history");
    if (found == document.end() || !found->is_array()) return out;
    for (const auto& entry : *found)
        if (!entry.is_object()) return out;
    size_t index = 0;
    for (auto entry = found->rbegin(); entry != found->rend(); ++entry, ++index) {
        out.push_back({{"Id", index == 0 ? id : "<missing>"},
                       {"Created", secondsOf(stringOr(*entry, "created", ""))},
                       {"CreatedBy", stringOr(*entry, "created_by", "")},
                       {"Tags", index == 0 ? nlohmann::json(repoTags) : nlohmann::json::array()},
                       {"Size", 0},
                       {"Comment", stringOr(*entry, "comment", "")}});
    }
    return out;
}

}  // namespace brisel::containers
