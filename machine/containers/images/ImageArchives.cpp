// Save, load and import: image archives read and written in process with libarchive.
#include "machine/containers/images/ImageArchives.h"

#include "foundation/AtomicFile.h"
#include "foundation/SHA.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPAnswer.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/api/JSONText.h"
#include "machine/containers/images/BlobFiles.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/ImageStore.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

namespace brisel::containers {

namespace fs = std::filesystem;

namespace {

// A work folder that goes away with its operation, whichever way it ends.
struct WorkFolder {
    fs::path path;
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

bool isIDText(const std::string& name) {
    if (name.starts_with("sha256:")) return true;
    return name.size() >= 12 && std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Collects what libarchive writes into chunks of about 1 MiB for the client.
struct ChunkSink {
    HTTPConnection* connection;
    std::string pending;
    bool gone = false;
    bool flush() {
        if (!pending.empty() && !connection->writeChunk(pending)) gone = true;
        pending.clear();
        return !gone;
    }
};

la_ssize_t writeToSink(archive*, void* context, const void* buffer, size_t length) {
    auto* sink = static_cast<ChunkSink*>(context);
    sink->pending.append(static_cast<const char*>(buffer), length);
    if (sink->pending.size() >= (1 << 20) && !sink->flush()) return -1;
    return la_ssize_t(length);
}

bool addEntry(archive* writer, const std::string& path, const std::string& bytes) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, la_int64_t(bytes.size()));
    bool ok = archive_write_header(writer, entry) == ARCHIVE_OK &&
              archive_write_data(writer, bytes.data(), bytes.size()) == la_ssize_t(bytes.size());
    archive_entry_free(entry);
    return ok;
}

bool addFolder(archive* writer, const std::string& path) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFDIR);
    archive_entry_set_perm(entry, 0755);
    bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    return ok;
}

bool addFile(archive* writer, const std::string& path, const fs::path& file) {
    FILE* input = std::fopen(file.c_str(), "rbe");
    if (!input) return false;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, la_int64_t(fileSize(file)));
    bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    std::vector<char> buffer(1 << 20);
    size_t got;
    while (ok && (got = std::fread(buffer.data(), 1, buffer.size(), input)) > 0)
        ok = archive_write_data(writer, buffer.data(), got) == la_ssize_t(got);
    std::fclose(input);
    archive_entry_free(entry);
    return ok;
}

}  // namespace

fs::path ImageStore::transferFolder(const std::string& kind) const {
    return m_root / "Transfers" / (kind + "-" + makeDockerID().substr(0, 12));
}

void ImageStore::saveImages(const std::vector<std::string>& names, HTTPConnection& connection) {
    struct Saved {
        DockerImage image;
        std::vector<std::string> tags;
    };
    std::vector<Saved> list;
    for (const auto& name : names) {
        auto image = find(name);
        if (!image) throw ContainerError(404, "No such image: " + name);
        std::vector<std::string> tags;
        if (!isIDText(name)) {
            auto wanted = ImageName::parse(name);
            for (const auto& tag : image->repoTags) {
                auto parsed = ImageName::parse(tag);
                if (parsed.fullText() == wanted.fullText() || parsed.familiarName() == name) tags.push_back(tag);
            }
        }
        auto known = std::find_if(list.begin(), list.end(), [&](const Saved& saved) { return saved.image.id == image->id; });
        if (known == list.end()) {
            list.push_back({*image, tags});
        } else {
            std::set<std::string> all(known->tags.begin(), known->tags.end());
            all.insert(tags.begin(), tags.end());
            known->tags.assign(all.begin(), all.end());
        }
    }
    // The whole archive is described before the first byte goes out, so that a missing blob is a
    // clear error rather than a cut archive.
    nlohmann::json manifest = nlohmann::json::array();
    nlohmann::json repositories = nlohmann::json::object();
    std::vector<std::pair<std::string, std::string>> configs;  // (path, bytes)
    std::vector<std::pair<std::string, fs::path>> layers;      // (path, blob)
    std::set<std::string> added;
    for (const auto& saved : list) {
        std::string config;
        try {
            config = readFileContents(blobFile(saved.image.id), 64 << 20);
        } catch (const std::exception&) {
            config = encodeJSONObject(saved.image.document);
        }
        std::string configPath = "blobs/sha256/" + shaHex(SHAAlgorithm::sha256, config);
        if (added.insert(configPath).second) configs.emplace_back(configPath, config);
        nlohmann::json layerPaths = nlohmann::json::array();
        for (const auto& layer : saved.image.layers) {
            std::string path = "blobs/sha256/" + (layer.size() > 7 ? layer.substr(7) : layer);
            if (!fs::exists(blobFile(layer))) throw ContainerError(500, "The image's layer " + layer + " is missing on the Mac: pull the image again.");
            if (added.insert(path).second) layers.emplace_back(path, blobFile(layer));
            layerPaths.push_back(path);
        }
        manifest.push_back({{"Config", configPath},
                            {"RepoTags", saved.tags.empty() ? nlohmann::json(nullptr) : nlohmann::json(saved.tags)},
                            {"Layers", layerPaths}});
        for (const auto& tag : saved.tags) {
            auto parsed = ImageName::parse(tag);
            repositories[parsed.familiarName()][parsed.tag.value_or("latest")] = saved.image.id.substr(7);
        }
    }
    connection.write(makeAnswerHead(200, {"Content-Type: application/x-tar", "Transfer-Encoding: chunked"}));
    ChunkSink sink{&connection, {}};
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(writer, &sink, nullptr, writeToSink, nullptr);
    bool ok = addEntry(writer, "manifest.json", encodeJSONObject(manifest)) &&
              addEntry(writer, "repositories", encodeJSONObject(repositories)) && addFolder(writer, "blobs/") &&
              addFolder(writer, "blobs/sha256/");
    for (const auto& [path, bytes] : configs) ok = ok && addEntry(writer, path, bytes);
    for (const auto& [path, file] : layers) ok = ok && addFile(writer, path, file);
    archive_write_close(writer);
    archive_write_free(writer);
    if (ok && sink.flush()) connection.endChunkedAnswer();
    else connection.close();  // a cut archive must not look whole to the client
}

std::vector<std::pair<std::string, std::vector<std::string>>> ImageStore::load(const fs::path& archivePath) {
    WorkFolder work{transferFolder("load")};
    fs::create_directories(work.path);
    const std::string refusal =
        "The archive isn't an image docker save makes (it has no manifest.json, nor an OCI image layout's index.json): "
        "save one with docker save <image> -o <file>.";
    if (!unpackArchive(archivePath, work.path)) throw ContainerError(400, refusal);
    auto images = readArchiveImages(work.path);
    if (!images) throw ContainerError(400, refusal);
    std::vector<std::pair<std::string, std::vector<std::string>>> results;
    std::map<std::string, std::string> digests;  // archive path → digest
    auto regularFile = [&](const std::string& path) {
        std::error_code error;
        return fs::is_regular_file(fs::symlink_status(work.path / path, error));
    };
    for (const auto& archived : *images) {
        if (!regularFile(archived.config)) continue;
        std::string config;
        try {
            config = readFileContents(work.path / archived.config, 64 << 20);
        } catch (const std::exception&) {
            continue;
        }
        std::vector<std::string> layerDigests;
        int64_t size = 0;
        for (const auto& layer : archived.layers) {
            if (!regularFile(layer)) throw ContainerError(400, "The archive names a layer it doesn't hold: " + layer + ".");
            auto known = digests.find(layer);
            std::string digest = known != digests.end() ? known->second : "sha256:" + fileDigest(work.path / layer);
            digests[layer] = digest;
            if (!fs::exists(blobFile(digest))) moveIntoPlace(work.path / layer, blobFile(digest));
            layerDigests.push_back(digest);
            size += fileSize(blobFile(digest));
        }
        std::string id = "sha256:" + shaHex(SHAAlgorithm::sha256, config);
        if (!fs::exists(blobFile(id))) {
            try {
                writeFileAtomically(blobFile(id), config, 0644);
            } catch (const std::exception&) {
            }
        }
        std::vector<ImageName> names;
        for (const auto& tag : archived.repoTags) names.push_back(ImageName::parse(tag));
        std::optional<DockerImage> made;
        {
            std::lock_guard guard(m_lock);
            if (!m_images.count(id)) made.emplace();
        }
        if (made) *made = DockerImage::fromConfig(config, id, {}, {}, layerDigests, size);
        std::vector<std::string> references;
        {
            std::lock_guard guard(m_lock);
            if (made && !m_images.count(id)) m_images[id] = *made;
            auto& record = m_images[id];
            for (const auto& name : names) {
                assignTag(name, record);
                references.push_back(name.reference());
            }
        }
        results.emplace_back(id, references);
        publish("load", id, references.empty() ? id : references.front());
    }
    save();
    return results;
}

void ImageStore::handleLoad(HTTPBody& body, HTTPConnection& connection) {
    WorkFolder upload{transferFolder("load") += ".tar"};
    body.save(upload.path);
    std::vector<std::pair<std::string, std::vector<std::string>>> loaded;
    try {
        loaded = load(upload.path);
    } catch (const ContainerError& error) {
        if (error.status() != 400) throw;
        connection.respond(200, encodeJSONObject({{"errorDetail", {{"message", error.message()}}}, {"error", error.message()}}) + "\n",
                           "application/json");
        return;
    }
    std::string lines;
    for (const auto& [id, tags] : loaded) {
        if (tags.empty()) lines += encodeJSONObject({{"stream", "Loaded image ID: " + id + "\n"}}) + "\n";
        for (const auto& tag : tags) lines += encodeJSONObject({{"stream", "Loaded image: " + tag + "\n"}}) + "\n";
    }
    connection.respond(200, lines, "application/json");
}

void ImageStore::importImage(HTTPBody& body, const HTTPRequest& request, HTTPConnection& connection) {
    if (request.queryValue("fromSrc") != "-") {
        body.drain();
        throw ContainerError(400, "Brisel imports from the request only: download the file first, then docker import <file>.");
    }
    std::optional<ImageName> name;
    if (auto repo = request.queryValue("repo"); repo && !repo->empty()) {
        std::string text = *repo;
        if (auto tag = request.queryValue("tag"); tag && !tag->empty()) text += ":" + *tag;
        try {
            validateImageReference(text);
        } catch (const ContainerError&) {
            body.drain();
            throw;
        }
        name = ImageName::parse(text);
    }
    WorkFolder work{transferFolder("import")};
    fs::create_directories(work.path);
    body.save(work.path / "upload");

    // Rewrite whatever tar the client sent (plain or compressed) as one plain tar: the layer.
    bool rewritten = false;
    {
        archive* reader = archive_read_new();
        archive_read_support_filter_all(reader);
        archive_read_support_format_tar(reader);
        archive* writer = archive_write_new();
        archive_write_set_format_pax_restricted(writer);
        if (archive_read_open_filename(reader, (work.path / "upload").c_str(), 1 << 20) == ARCHIVE_OK &&
            archive_write_open_filename(writer, (work.path / "layer.tar").c_str()) == ARCHIVE_OK) {
            rewritten = true;
            archive_entry* entry = nullptr;
            int status;
            std::vector<char> buffer(1 << 20);
            while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
                if (archive_write_header(writer, entry) != ARCHIVE_OK) {
                    rewritten = false;
                    break;
                }
                la_ssize_t got;
                while ((got = archive_read_data(reader, buffer.data(), buffer.size())) > 0)
                    if (archive_write_data(writer, buffer.data(), size_t(got)) != got) rewritten = false;
                if (got < 0) rewritten = false;
            }
            if (status != ARCHIVE_EOF) rewritten = false;
            if (archive_write_close(writer) != ARCHIVE_OK) rewritten = false;
        }
        archive_read_free(reader);
        archive_write_free(writer);
    }
    connection.beginChunkedAnswer(200, "application/json");
    auto failLine = [&](const std::string& text) {
        (void)connection.writeJSONLine({{"errorDetail", {{"message", text}}}, {"error", text}});
        connection.endChunkedAnswer();
    };
    if (!rewritten) return failLine("The import isn't a tar archive (plain, gzip, bzip2, xz or zstd).");
    try {
        std::string layer = "sha256:" + fileDigest(work.path / "layer.tar");
        if (!fs::exists(blobFile(layer))) moveIntoPlace(work.path / "layer.tar", blobFile(layer));
        nlohmann::json config = nlohmann::json::object();
        auto changes = request.query.find("changes");
        applyImageChanges(changes == request.query.end() ? std::vector<std::string>() : changes->second, config);
        std::string message = request.queryValue("message").value_or("");
        if (message.empty()) message = "Imported from -";
        std::string now = dockerTime(std::chrono::system_clock::now());
        // Imports take the host's architecture: the file system came from this machine's user.
        nlohmann::json document = {{"architecture", hostArchitecture()},
                                   {"os", "linux"},
                                   {"created", now},
                                   {"config", config},
                                   {"comment", message},
                                   {"rootfs", {{"type", "layers"}, {"diff_ids", {layer}}}},
                                   {"history", {{{"created", now}, {"created_by", ""}, {"comment", message}}}}};
        std::string bytes = encodeJSONObject(document);
        std::string id = "sha256:" + shaHex(SHAAlgorithm::sha256, bytes);
        if (!fs::exists(blobFile(id))) {
            try {
                writeFileAtomically(blobFile(id), bytes, 0644);
            } catch (const std::exception&) {
            }
        }
        auto image = DockerImage::fromConfig(bytes, id, {}, {}, {layer}, fileSize(blobFile(layer)));
        {
            std::lock_guard guard(m_lock);
            m_images[id] = image;
        }
        save();
        if (name) tag(id, name->familiarName(), name->tag);
        publish("import", id, name ? name->reference() : id);
        (void)connection.writeJSONLine({{"status", id}});
        connection.endChunkedAnswer();
    } catch (const std::exception& error) {
        failLine(error.what());
    }
}

}  // namespace brisel::containers
