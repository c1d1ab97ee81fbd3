// Pushes: every blob the registry lacks, then an OCI manifest made from the local record.
#include "machine/containers/images/ImageStore.h"

#include "foundation/AtomicFile.h"
#include "foundation/SHA.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/api/JSONText.h"
#include "machine/containers/images/BlobFiles.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/Registry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace brisel::containers {

namespace fs = std::filesystem;

void ImageStore::push(const std::string& text, const HTTPRequest& request, HTTPConnection& connection) {
    auto auth = RegistryAuth::decodeHeader(request.header("x-registry-auth"));
    connection.beginChunkedAnswer(200, "application/json");
    auto send = [&](const nlohmann::json& object) { (void)connection.writeJSONLine(object); };
    try {
        auto name = ImageName::parse(text);
        std::vector<std::string> tags;
        auto queryTag = request.queryValue("tag");
        if (queryTag && !queryTag->empty()) {
            tags.push_back(ImageName::parse(name.familiarName() + ":" + *queryTag).reference());
        } else if (name.tag) {
            tags.push_back(ImageName::parse(name.familiarName() + ":" + *name.tag).reference());
        } else {
            std::lock_guard guard(m_lock);
            for (const auto& [id, image] : m_images)
                for (const auto& tag : image.repoTags)
                    if (ImageName::parse(tag).familiarName() == name.familiarName()) tags.push_back(tag);
            std::sort(tags.begin(), tags.end());
        }
        {
            std::lock_guard guard(m_lock);
            bool allFound = !tags.empty() && std::all_of(tags.begin(), tags.end(), [&](const auto& tag) { return findLocked(tag); });
            if (!allFound) throw ContainerError(404, "An image does not exist locally with the tag: " + name.familiarName());
        }
        send({{"status", "The push refers to repository [" + name.registry + "/" + name.repository + "]"}});
        for (const auto& tagText : tags) {
            auto image = find(tagText);
            if (!image) continue;
            auto tagName = ImageName::parse(tagText);
            Registry registry(tagName, auth, true);
            nlohmann::json layers = nlohmann::json::array();
            for (const auto& digest : image->layers) {
                std::string shortID = digest.size() > 7 ? digest.substr(7, 12) : "";
                auto empty = nlohmann::json::object();
                if (registry.blobExists(digest)) {
                    send({{"status", "Layer already exists"}, {"progressDetail", empty}, {"id", shortID}});
                } else {
                    send({{"status", "Pushing"}, {"progressDetail", empty}, {"id", shortID}});
                    registry.uploadBlob(digest, blobFile(digest));
                    send({{"status", "Pushed"}, {"progressDetail", empty}, {"id", shortID}});
                }
                layers.push_back({{"mediaType", layerMediaType(blobFile(digest))}, {"digest", digest}, {"size", fileSize(blobFile(digest))}});
            }
            std::string config;
            try {
                config = readFileContents(blobFile(image->id), Registry::configLimit);
            } catch (const std::exception&) {
                config = encodeJSONObject(image->document);
            }
            std::string configDigest = "sha256:" + shaHex(SHAAlgorithm::sha256, config);
            if (!registry.blobExists(configDigest)) {
                fs::path file = m_root / "Transfers" / ("push-" + makeDockerID().substr(0, 12) + ".json");
                struct Cleanup {
                    fs::path file;
                    ~Cleanup() {
                        std::error_code ignored;
                        fs::remove(file, ignored);
                    }
                } cleanup{file};
                writeFileAtomically(file, config, 0600);
                registry.uploadBlob(configDigest, file);
            }
            nlohmann::json manifest = {
                {"schemaVersion", 2},
                {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", configDigest}, {"size", config.size()}}},
                {"layers", layers}};
            std::string bytes = encodeJSONObject(manifest);
            std::string digest = registry.putManifest(bytes, "application/vnd.oci.image.manifest.v1+json", tagName.tag.value_or("latest"));
            std::vector<std::string> held;
            auto local = writeBlob(bytes, held);
            {
                std::lock_guard guard(m_lock);
                if (auto found = m_images.find(image->id); found != m_images.end()) {
                    auto& record = found->second;
                    std::set<std::string> digests(record.repoDigests.begin(), record.repoDigests.end());
                    digests.insert(tagName.familiarName() + "@" + digest);
                    record.repoDigests.assign(digests.begin(), digests.end());
                    if (local && *local == digest) {
                        std::set<std::string> documents(record.documents.begin(), record.documents.end());
                        documents.insert(digest);
                        record.documents.assign(documents.begin(), documents.end());
                        record.tagDocuments[tagName.reference()] = digest;
                    }
                }
            }
            // The manifest blob now belongs to the image (or to nobody, and then it goes).
            releaseHeldBlobs(held, local && *local == digest);
            save();
            std::string tag = tagName.tag.value_or("latest");
            send({{"status", tag + ": digest: " + digest + " size: " + std::to_string(bytes.size())}});
            send({{"progressDetail", nlohmann::json::object()},
                  {"aux", {{"Tag", tag}, {"Digest", digest}, {"Size", bytes.size()}}}});
            publish("push", tagName.reference(), tagName.reference());
        }
    } catch (const std::exception& error) {
        send({{"errorDetail", {{"message", error.what()}}}, {"error", error.what()}});
    }
    connection.endChunkedAnswer();
}

}  // namespace brisel::containers
