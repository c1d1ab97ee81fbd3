// Pulls: manifests and the platform's entry, the config, the missing layers one after the other,
// then the record, with Docker's progress objects on the way.
#include "machine/containers/images/ImageStore.h"

#include "foundation/AtomicFile.h"
#include "foundation/SHA.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/images/BlobFiles.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/Registry.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace brisel::containers {

namespace fs = std::filesystem;

namespace {

std::string shortLayerID(const std::string& digest) {
    return digest.size() > 7 ? digest.substr(7, 12) : std::string();
}

nlohmann::json progress(const std::string& status, const std::string& id) {
    return {{"status", status}, {"id", id}};
}

}  // namespace

void ImageStore::pull(const std::string& reference, const std::optional<std::string>& platformText,
                      const RegistryAuth& auth, const std::function<bool()>& shouldStop, const ProgressSink& send) {
    auto name = ImageName::parse(reference);
    bool platformGiven = platformText && !platformText->empty();
    auto wanted = Platform::parse(platformText ? std::optional<std::string_view>(*platformText) : std::nullopt);
    Registry registry(name, auth, false);
    std::vector<std::string> held;
    bool completed = false;
    auto checkStop = [&] {
        if (shouldStop && shouldStop()) throw ContainerError(499, "The pull of " + reference + " was stopped.");
    };
    try {
        send(progress("Pulling from " + name.familiarName(), name.tag ? *name.tag : name.digest ? *name.digest : "latest"));
        auto first = registry.fetchManifest(name.digest ? *name.digest : name.tag ? *name.tag : "latest");
        std::vector<std::string> documents;
        if (auto stored = writeBlob(first.data, held)) documents.push_back(*stored);
        std::string pullDigest = first.digest;
        Registry::Manifest manifest = first;
        auto entries = first.json.find("manifests");
        if (entries != first.json.end() && entries->is_array() &&
            std::all_of(entries->begin(), entries->end(), [](const auto& entry) { return entry.is_object(); })) {
            auto chosen = Registry::selectManifest(*entries, wanted);
            if (!chosen && !platformGiven) chosen = Registry::selectManifest(*entries, Platform::parse("linux/amd64"));
            if (!chosen)
                throw ContainerError(404, "no matching manifest for " + wanted.description() + " in the manifest list entries");
            auto digest = chosen->find("digest");
            std::string entryDigest = digest != chosen->end() && digest->is_string() ? digest->get<std::string>() : "";
            if (!isDigest(entryDigest))
                throw ContainerError(500, "The registry's manifest list for " + name.reference() +
                                              " names a manifest Brisel can't read.");
            manifest = registry.fetchManifest(entryDigest);
            if (auto stored = writeBlob(manifest.data, held)) documents.push_back(*stored);
        }
        checkStop();
        auto config = manifest.json.find("config");
        auto layersValue = manifest.json.find("layers");
        if (config == manifest.json.end() || !config->is_object() || !config->contains("digest") ||
            !(*config)["digest"].is_string() || layersValue == manifest.json.end() || !layersValue->is_array() ||
            !std::all_of(layersValue->begin(), layersValue->end(), [](const auto& layer) { return layer.is_object(); }))
            throw ContainerError(500, "The registry's manifest for " + name.reference() +
                                          " isn't one Brisel reads (schema 1 or an artifact).");
        std::string configDigest = (*config)["digest"].get<std::string>();
        if (!isDigest(configDigest))
            throw ContainerError(500, "The registry's manifest for " + name.reference() + " names a config Brisel can't read.");
        std::string configBytes = registry.fetchBlob(configDigest);
        std::string id = "sha256:" + shaHex(SHAAlgorithm::sha256, configBytes);
        holdBlob(id, held);
        if (std::error_code error; !fs::exists(blobFile(id), error)) {
            try {
                writeFileAtomically(blobFile(id), configBytes, 0644);
            } catch (const std::exception&) {
            }
        }
        std::string repoDigest = name.familiarName() + "@" + pullDigest;

        bool present;
        {
            std::lock_guard guard(m_lock);
            auto found = m_images.find(id);
            present = found != m_images.end();
            if (present) {
                DockerImage& image = found->second;
                if (name.tag) assignTag(name, image);
                std::set<std::string> digests(image.repoDigests.begin(), image.repoDigests.end());
                digests.insert(repoDigest);
                image.repoDigests.assign(digests.begin(), digests.end());
                std::set<std::string> docs(image.documents.begin(), image.documents.end());
                docs.insert(documents.begin(), documents.end());
                image.documents.assign(docs.begin(), docs.end());
                if (name.tag && !documents.empty()) image.tagDocuments[name.reference()] = documents.front();
            }
        }
        if (present) {
            save();
            completed = true;
            send({{"status", "Digest: " + pullDigest}});
            send({{"status", "Status: Image is up to date for " + name.reference()}});
            releaseHeldBlobs(held, completed);
            return;
        }

        struct Download {
            std::string digest;
            int64_t size;
        };
        std::vector<std::string> allLayers;
        std::vector<Download> downloads;
        for (const auto& layer : *layersValue) {
            auto digest = layer.find("digest");
            if (digest == layer.end() || !digest->is_string()) continue;
            std::string text = digest->get<std::string>();
            if (!isDigest(text))
                throw ContainerError(500, "The registry's manifest for " + name.reference() + " names a layer Brisel can't read.");
            allLayers.push_back(text);
            holdBlob(text, held);
            if (std::error_code error; fs::exists(blobFile(text), error)) {
                send(progress("Already exists", shortLayerID(text)));
                continue;
            }
            auto size = layer.find("size");
            int64_t bytes = size != layer.end() && size->is_number_integer() ? size->get<int64_t>() : 0;
            downloads.push_back({text, std::max<int64_t>(bytes, 0)});
            send({{"status", "Pulling fs layer"}, {"progressDetail", nlohmann::json::object()}, {"id", shortLayerID(text)}});
        }
        int64_t total = 0;
        for (const auto& download : downloads) total += download.size;
        if (total > 0)
            send({{"progressDetail", nlohmann::json::object()}, {"aux", {{"BriselDownloadBytes", total}}}});
        for (const auto& download : downloads) {
            checkStop();
            int64_t last = -1;
            std::string shortID = shortLayerID(download.digest);
            auto report = [&](int64_t count) {
                if (count == last || download.size <= 0) return;
                last = count;
                send({{"status", "Downloading"},
                      {"progressDetail", {{"current", std::min(count, download.size)}, {"total", download.size}}},
                      {"id", shortID}});
            };
            registry.downloadLayer(download.digest, blobFile(download.digest), download.size, report, shouldStop);
            if (download.size > 0 && last != download.size)
                send({{"status", "Downloading"},
                      {"progressDetail", {{"current", download.size}, {"total", download.size}}},
                      {"id", shortID}});
            send({{"status", "Download complete"}, {"progressDetail", nlohmann::json::object()}, {"id", shortID}});
        }
        int64_t size = 0;
        for (const auto& layer : allLayers) size += fileSize(blobFile(layer));
        std::vector<ImageName> names;
        if (name.tag) names.push_back(name);
        auto image = DockerImage::fromConfig(configBytes, id, names, {repoDigest}, allLayers, size);
        image.documents = documents;
        if (name.tag && !documents.empty()) image.tagDocuments[name.reference()] = documents.front();
        {
            std::lock_guard guard(m_lock);
            auto& stored = m_images[id] = image;
            if (name.tag) assignTag(name, stored);
        }
        save();
        completed = true;
        for (const auto& layer : allLayers) send(progress("Pull complete", shortLayerID(layer)));
        send({{"status", "Digest: " + pullDigest}});
        send({{"status", "Status: Downloaded newer image for " + name.reference()}});
        publish("pull", name.reference(), name.reference());
    } catch (...) {
        releaseHeldBlobs(held, completed);
        throw;
    }
    releaseHeldBlobs(held, completed);
}

}  // namespace brisel::containers
