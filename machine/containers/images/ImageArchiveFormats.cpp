#include "machine/containers/images/ImageArchives.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/Registry.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace brisel::containers {

namespace fs = std::filesystem;

namespace {

std::optional<nlohmann::json> readJSON(const fs::path& file) {
    try {
        auto value = nlohmann::json::parse(readFileContents(file, 16 << 20), nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> stringList(const nlohmann::json& object, const char* key) {
    std::vector<std::string> out;
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return out;
    for (const auto& item : *found) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

}  // namespace

bool isArchiveRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::istringstream pieces(path);
    for (std::string piece; std::getline(pieces, piece, '/');)
        if (piece == "..") return false;
    return true;
}

std::optional<std::string> ociBlobPath(const std::optional<std::string>& digest) {
    if (!digest) return std::nullopt;
    auto colon = digest->find(':');
    if (colon == std::string::npos || digest->find('/') != std::string::npos || digest->find("..") != std::string::npos)
        return std::nullopt;
    std::string algorithm = digest->substr(0, colon), hex = digest->substr(colon + 1);
    if (algorithm.empty() || hex.empty()) return std::nullopt;
    return "blobs/" + algorithm + "/" + hex;
}

bool isRunnableIndexEntry(const nlohmann::json& entry) {
    if (!entry.is_object()) return false;
    if (auto annotations = entry.find("annotations"); annotations != entry.end() && annotations->is_object()) {
        auto type = annotations->find("vnd.docker.reference.type");
        if (type != annotations->end() && *type == "attestation-manifest") return false;
    }
    if (auto platform = entry.find("platform"); platform != entry.end() && platform->is_object()) {
        auto os = platform->find("os");
        if (os != platform->end() && *os == "unknown") return false;
    }
    return true;
}

std::optional<ArchiveImage> resolveOCILayoutImage(const std::optional<std::string>& digest, const fs::path& folder, int depth) {
    auto path = ociBlobPath(digest);
    if (depth > 3 || !path) return std::nullopt;
    auto document = readJSON(folder / *path);
    if (!document || !document->is_object()) return std::nullopt;
    auto manifests = document->find("manifests");
    if (manifests != document->end() && manifests->is_array() &&
        std::all_of(manifests->begin(), manifests->end(), [](const auto& entry) { return entry.is_object(); })) {
        nlohmann::json runnable = nlohmann::json::array();
        for (const auto& entry : *manifests)
            if (isRunnableIndexEntry(entry)) runnable.push_back(entry);
        auto chosen = Registry::selectManifest(runnable, Platform::parse(std::nullopt));
        if (!chosen) chosen = Registry::selectManifest(runnable, Platform::parse("linux/amd64"));
        if (!chosen && !runnable.empty()) chosen = runnable.front();
        std::optional<std::string> next;
        if (chosen && chosen->contains("digest") && (*chosen)["digest"].is_string()) next = (*chosen)["digest"].get<std::string>();
        return resolveOCILayoutImage(next, folder, depth + 1);
    }
    auto config = document->find("config");
    if (config == document->end() || !config->is_object() || !config->contains("digest") || !(*config)["digest"].is_string())
        return std::nullopt;
    auto configPath = ociBlobPath((*config)["digest"].get<std::string>());
    if (!configPath) return std::nullopt;
    ArchiveImage image;
    image.config = *configPath;
    if (auto layers = document->find("layers"); layers != document->end() && layers->is_array()) {
        for (const auto& layer : *layers) {
            if (!layer.is_object() || !layer.contains("digest") || !layer["digest"].is_string()) continue;
            if (auto layerPath = ociBlobPath(layer["digest"].get<std::string>())) image.layers.push_back(*layerPath);
        }
    }
    return image;
}

std::optional<std::vector<ArchiveImage>> readArchiveImages(const fs::path& folder) {
    if (auto manifest = readJSON(folder / "manifest.json");
        manifest && manifest->is_array() && std::all_of(manifest->begin(), manifest->end(), [](const auto& e) { return e.is_object(); })) {
        std::vector<ArchiveImage> images;
        for (const auto& entry : *manifest) {
            auto config = entry.find("Config");
            if (config == entry.end() || !config->is_string()) continue;
            ArchiveImage image{config->get<std::string>(), stringList(entry, "Layers"), stringList(entry, "RepoTags")};
            // The description names files: every one of them must lie inside the archive.
            if (!isArchiveRelativePath(image.config) ||
                !std::all_of(image.layers.begin(), image.layers.end(), isArchiveRelativePath))
                continue;
            images.push_back(std::move(image));
        }
        return images;
    }
    auto index = readJSON(folder / "index.json");
    if (!index || !index->is_object()) return std::nullopt;
    std::vector<ArchiveImage> images;
    std::map<std::string, size_t> positions;
    auto manifests = index->find("manifests");
    if (manifests == index->end() || !manifests->is_array()) return images;
    for (const auto& descriptor : *manifests) {
        if (!descriptor.is_object() || !descriptor.contains("digest") || !descriptor["digest"].is_string()) continue;
        std::string digest = descriptor["digest"].get<std::string>();
        std::optional<std::string> name;
        if (auto annotations = descriptor.find("annotations"); annotations != descriptor.end() && annotations->is_object()) {
            auto containerd = annotations->find("io.containerd.image.name");
            auto reference = annotations->find("org.opencontainers.image.ref.name");
            if (containerd != annotations->end() && containerd->is_string()) name = containerd->get<std::string>();
            else if (reference != annotations->end() && reference->is_string() &&
                     reference->get<std::string>().find('/') != std::string::npos)
                name = reference->get<std::string>();
        }
        if (auto known = positions.find(digest); known != positions.end()) {
            if (name) images[known->second].repoTags.push_back(*name);
            continue;
        }
        auto image = resolveOCILayoutImage(digest, folder);
        if (!image) continue;
        if (name) image->repoTags.push_back(*name);
        positions[digest] = images.size();
        images.push_back(std::move(*image));
    }
    return images;
}

std::vector<std::string> commandArguments(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& item) { return item.is_string(); }))
        return value.get<std::vector<std::string>>();
    return {"/bin/sh", "-c", text};
}

void applyImageChanges(const std::vector<std::string>& changes, nlohmann::json& config) {
    if (!config.is_object()) config = nlohmann::json::object();
    auto objectAt = [&](const char* key) -> nlohmann::json& {
        if (!config.contains(key) || !config[key].is_object()) config[key] = nlohmann::json::object();
        return config[key];
    };
    for (const auto& raw : changes) {
        std::string change = trimmed(raw);
        auto space = change.find(' ');
        if (space == std::string::npos) continue;
        std::string instruction = change.substr(0, space);
        for (auto& c : instruction) c = char(std::toupper(static_cast<unsigned char>(c)));
        std::string argument = trimmed(change.substr(space + 1));
        if (instruction == "CMD") config["Cmd"] = commandArguments(argument);
        else if (instruction == "ENTRYPOINT") config["Entrypoint"] = commandArguments(argument);
        else if (instruction == "WORKDIR") config["WorkingDir"] = argument;
        else if (instruction == "USER") config["User"] = argument;
        else if (instruction == "STOPSIGNAL") config["StopSignal"] = argument;
        else if (instruction == "ENV") {
            if (argument.find('=') == std::string::npos) {
                if (auto blank = argument.find(' '); blank != std::string::npos) argument[blank] = '=';
            }
            std::string name = argument.substr(0, argument.find('='));
            std::vector<std::string> environment = stringList(config, "Env");
            std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
            environment.push_back(argument);
            config["Env"] = environment;
        } else if (instruction == "LABEL") {
            auto equals = argument.find('=');
            if (equals == std::string::npos) continue;
            auto unquote = [](std::string text) {
                while (!text.empty() && text.front() == '"') text.erase(0, 1);
                while (!text.empty() && text.back() == '"') text.pop_back();
                return text;
            };
            auto& labels = objectAt("Labels");
            for (auto it = labels.begin(); it != labels.end();)
                it = it->is_string() ? std::next(it) : labels.erase(it);
            labels[unquote(argument.substr(0, equals))] = unquote(argument.substr(equals + 1));
        } else if (instruction == "EXPOSE") {
            auto& ports = objectAt("ExposedPorts");
            std::istringstream pieces(argument);
            for (std::string piece; pieces >> piece;)
                ports[piece.find('/') == std::string::npos ? piece + "/tcp" : piece] = nlohmann::json::object();
        } else if (instruction == "VOLUME") {
            auto& volumes = objectAt("Volumes");
            auto list = nlohmann::json::parse(argument, nullptr, false);
            std::vector<std::string> paths;
            if (list.is_array() && std::all_of(list.begin(), list.end(), [](const auto& item) { return item.is_string(); })) {
                paths = list.get<std::vector<std::string>>();
            } else {
                std::istringstream pieces(argument);
                for (std::string piece; pieces >> piece;) paths.push_back(piece);
            }
            for (const auto& path : paths) volumes[path] = nlohmann::json::object();
        }
    }
}

bool unpackArchive(const fs::path& archivePath, const fs::path& folder) {
    archive* reader = archive_read_new();
    archive_read_support_filter_all(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_filename(reader, archivePath.c_str(), 1 << 20) != ARCHIVE_OK) {
        archive_read_free(reader);
        return false;
    }
    bool any = false, failed = false;
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
        any = true;
        const char* name = archive_entry_pathname(entry);
        std::string path = name ? name : "";
        while (path.starts_with("./")) path.erase(0, 2);
        while (path.ends_with("/")) path.pop_back();
        auto type = archive_entry_filetype(entry);
        if (path.empty() || !isArchiveRelativePath(path) || (type != AE_IFREG && type != AE_IFDIR)) continue;
        fs::path target = folder / path;
        std::error_code error;
        if (type == AE_IFDIR) {
            fs::create_directories(target, error);
            continue;
        }
        fs::create_directories(target.parent_path(), error);
        int descriptor = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            failed = true;
            break;
        }
        if (archive_read_data_into_fd(reader, descriptor) != ARCHIVE_OK) failed = true;
        ::close(descriptor);
        if (failed) break;
    }
    if (status != ARCHIVE_EOF) failed = true;
    archive_read_free(reader);
    return any && !failed;
}

}  // namespace brisel::containers
