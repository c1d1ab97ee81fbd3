#include "machine/containers/images/ImageStore.h"
#include "machine/containers/images/UnpackScript.h"
#include "machine/containers/images/DockerDiskUsage.h"

#include "foundation/AtomicFile.h"
#include "foundation/SHA.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/JSONText.h"
#include "machine/containers/images/BlobFiles.h"
#include "machine/containers/images/ImageName.h"

#include <nlohmann/json.hpp>

#include <set>

#include <algorithm>
#include <cctype>
#include <fnmatch.h>
#include <fstream>
#include <system_error>

namespace brisel::containers {

namespace fs = std::filesystem;

namespace {

std::string fullTextOf(const std::string& tag) {
    return ImageName::parse(tag).fullText();
}

bool isHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool matchesLabels(const std::map<std::string, std::string>& labels, const std::vector<std::string>& filters) {
    for (const auto& filter : filters) {
        auto equals = filter.find('=');
        auto found = labels.find(filter.substr(0, equals));
        if (found == labels.end()) return false;
        if (equals != std::string::npos && found->second != filter.substr(equals + 1)) return false;
    }
    return true;
}

}  // namespace

ImageStore::ImageStore(fs::path root) : m_root(std::move(root)), m_blobs(m_root / "Blobs") {
    std::string text;
    try {
        text = readFileContents(m_root / "images.json", 256u << 20);
    } catch (const std::exception&) {
        return;
    }
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_array()) return;
    for (const auto& record : document)
        if (!record.is_object()) return;
    for (const auto& record : document)
        if (auto image = DockerImage::fromRecord(record)) m_images[image->id] = std::move(*image);
}

ImageStore::~ImageStore() = default;

fs::path ImageStore::blobFile(std::string_view digest) const {
    return blobPath(m_blobs, digest);
}

void ImageStore::save() {
    nlohmann::json records = nlohmann::json::array();
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, image] : m_images) records.push_back(image.record());
    }
    try {
        writeFileAtomically(m_root / "images.json", encodeJSONObject(records), 0644);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Brisel's container engine: the image list couldn't be saved: %s\n", error.what());
    }
}

std::tuple<nlohmann::json, int64_t, int64_t> ImageStore::diskUsageImages(const std::map<std::string, int64_t>& containerCounts) const {
    std::vector<DockerImage> images;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, image] : m_images) images.push_back(image);
    }
    std::map<std::string, std::vector<std::string>> layers;
    std::set<std::string> used;
    for (const auto& image : images) {
        layers[image.id] = image.layers;
        if (auto found = containerCounts.find(image.id); found != containerCounts.end() && found->second > 0) used.insert(image.id);
    }
    auto sizes = DockerDiskUsage::layerSizes(layers, used, [this](const std::string& digest) {
        std::error_code error;
        auto size = fs::file_size(blobFile(digest), error);
        return error ? int64_t(0) : int64_t(size);
    });
    nlohmann::json records = nlohmann::json::array();
    for (const auto& image : images) {
        auto record = image.summary();
        auto count = containerCounts.find(image.id);
        record["Containers"] = count != containerCounts.end() ? count->second : 0;
        record["SharedSize"] = sizes.shared[image.id];
        records.push_back(std::move(record));
    }
    return {records, sizes.total, sizes.reclaimable};
}

size_t ImageStore::count() const {
    std::lock_guard guard(m_lock);
    return m_images.size();
}

void ImageStore::publish(const std::string& action, const std::string& id, const std::string& name) {
    if (onEvent) onEvent(action, id, name);
}

DockerImage* ImageStore::findLocked(const std::string& text) {
    std::string key = text.starts_with("sha256:") ? text.substr(7) : text;
    if (key.size() >= 12 && isHex(key)) {
        for (auto& [id, image] : m_images)
            if (id.size() > 7 && id.compare(7, key.size(), key) == 0) return &image;
    }
    auto name = ImageName::parse(text);
    if (!name.digest) {
        std::string wanted = name.fullText();
        for (auto& [id, image] : m_images)
            for (const auto& tag : image.repoTags)
                if (fullTextOf(tag) == wanted) return &image;
        return nullptr;
    }
    std::string wanted = name.familiarName() + "@" + *name.digest;
    for (auto& [id, image] : m_images)
        for (const auto& digest : image.repoDigests)
            if (digest == wanted) return &image;
    return nullptr;
}

std::optional<DockerImage> ImageStore::find(const std::string& text) const {
    std::lock_guard guard(m_lock);
    auto* image = const_cast<ImageStore*>(this)->findLocked(text);
    if (!image) return std::nullopt;
    return *image;
}

void ImageStore::assignTag(const ImageName& name, DockerImage& image) {
    std::string wanted = name.fullText();
    for (auto& [id, other] : m_images) {
        if (&other == &image) continue;
        std::erase_if(other.repoTags, [&](const std::string& tag) { return fullTextOf(tag) == wanted; });
    }
    for (const auto& tag : image.repoTags)
        if (fullTextOf(tag) == wanted) return;
    image.repoTags.push_back(name.reference());
}

void ImageStore::tag(const std::string& source, const std::string& repository, const std::optional<std::string>& tag) {
    std::string id;
    ImageName name;
    {
        std::lock_guard guard(m_lock);
        auto* image = findLocked(source);
        if (!image) throw ContainerError(404, "No such image: " + source);
        if (repository.empty()) throw ContainerError(400, "repository name must have at least one component");
        name = ImageName::parse(repository + ":" + (tag && !tag->empty() ? *tag : "latest"));
        assignTag(name, *image);
        id = image->id;
    }
    save();
    publish("tag", id, name.reference());
}

nlohmann::json ImageStore::remove(const std::string& text, bool force) {
    DockerImage image;
    auto name = ImageName::parse(text);
    std::string wanted = name.fullText();
    bool byTag = false;
    {
        std::lock_guard guard(m_lock);
        auto* found = findLocked(text);
        if (!found) throw ContainerError(404, "No such image: " + text);
        byTag = std::any_of(found->repoTags.begin(), found->repoTags.end(),
                            [&](const std::string& tag) { return fullTextOf(tag) == wanted; });
        if (byTag && found->repoTags.size() >= 2) {
            std::erase_if(found->repoTags, [&](const std::string& tag) { return fullTextOf(tag) == wanted; });
            std::string id = found->id;
            save();
            publish("untag", id, name.reference());
            return nlohmann::json::array({{{"Untagged", name.reference()}}});
        }
        image = *found;
    }
    std::string conflictName = byTag ? name.reference() : image.id.substr(7, 12);
    std::vector<ContainerUse> users;
    if (containerUses)
        for (auto& use : containerUses())
            if (use.imageID == image.id) users.push_back(use);
    for (const auto& use : users)
        if (use.running)
            throw ContainerError(409, "conflict: unable to delete " + conflictName +
                                          " (cannot be forced) - image is being used by running container " +
                                          use.containerID.substr(0, 12));
    nlohmann::json answer = nlohmann::json::array();
    if (!users.empty()) {
        if (!force)
            throw ContainerError(409, "conflict: unable to delete " + conflictName +
                                          " (must be forced) - image is being used by stopped container " +
                                          users.front().containerID.substr(0, 12));
        std::vector<std::string> dropped = byTag ? std::vector<std::string>{name.reference()} : image.repoTags;
        {
            std::lock_guard guard(m_lock);
            if (auto found = m_images.find(image.id); found != m_images.end())
                std::erase_if(found->second.repoTags, [&](const std::string& tag) {
                    return std::any_of(dropped.begin(), dropped.end(),
                                       [&](const std::string& drop) { return fullTextOf(drop) == fullTextOf(tag); });
                });
        }
        save();
        for (const auto& tag : dropped) {
            publish("untag", image.id, tag);
            answer.push_back({{"Untagged", tag}});
        }
        return answer;
    }
    for (const auto& tag : image.repoTags) answer.push_back({{"Untagged", tag}});
    for (const auto& digest : image.repoDigests) answer.push_back({{"Untagged", digest}});
    answer.push_back({{"Deleted", image.id}});
    std::set<std::string> stillUsed;
    {
        std::lock_guard guard(m_lock);
        m_images.erase(image.id);
        for (const auto& [id, other] : m_images) {
            stillUsed.insert(other.layers.begin(), other.layers.end());
            stillUsed.insert(other.documents.begin(), other.documents.end());
            stillUsed.insert(other.id);
        }
        // Blobs that a running pull holds stay for it.
        for (const auto& [digest, count] : m_pulling) stillUsed.insert(digest);
    }
    save();
    std::error_code ignored;
    if (!stillUsed.count(image.id)) fs::remove(blobFile(image.id), ignored);
    for (const auto* list : {&image.layers, &image.documents})
        for (const auto& digest : *list)
            if (!stillUsed.count(digest) && isDigest(digest)) fs::remove(blobFile(digest), ignored);
    publish("delete", image.id, image.repoTags.empty() ? image.id : image.repoTags.front());
    return answer;
}

nlohmann::json ImageStore::list(const std::map<std::string, std::vector<std::string>>& filters) const {
    auto valuesOf = [&](const char* key) {
        auto found = filters.find(key);
        return found == filters.end() ? std::vector<std::string>() : found->second;
    };
    auto references = valuesOf("reference");
    auto dangling = valuesOf("dangling");
    auto labels = valuesOf("label");
    std::optional<bool> wantDangling;
    if (!dangling.empty()) wantDangling = dangling.front() == "true" || dangling.front() == "1";
    std::vector<DockerImage> images;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, image] : m_images) images.push_back(image);
    }
    std::stable_sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.created > b.created; });
    nlohmann::json out = nlohmann::json::array();
    for (const auto& image : images) {
        if (wantDangling && *wantDangling != image.repoTags.empty()) continue;
        if (!references.empty()) {
            bool matched = false;
            for (const auto& tag : image.repoTags) {
                std::string familiar = ImageName::parse(tag).familiarName();
                for (const auto& pattern : references)
                    if (::fnmatch(pattern.c_str(), tag.c_str(), 0) == 0 || ::fnmatch(pattern.c_str(), familiar.c_str(), 0) == 0)
                        matched = true;
            }
            if (!matched) continue;
        }
        if (!matchesLabels(image.labels(), labels)) continue;
        out.push_back(image.summary());
    }
    return out;
}

void ImageStore::holdBlob(const std::string& digest, std::vector<std::string>& held) {
    held.push_back(digest);
    std::lock_guard guard(m_lock);
    ++m_pulling[digest];
}

void ImageStore::releaseHeldBlobs(const std::vector<std::string>& held, bool completed) {
    std::lock_guard guard(m_lock);
    for (const auto& digest : held)
        if (auto found = m_pulling.find(digest); found != m_pulling.end() && --found->second <= 0) m_pulling.erase(found);
    if (completed) return;
    std::set<std::string> used;
    for (const auto& [id, image] : m_images) {
        used.insert(image.id);
        used.insert(image.layers.begin(), image.layers.end());
        used.insert(image.documents.begin(), image.documents.end());
    }
    std::error_code ignored;
    for (const auto& digest : std::set<std::string>(held.begin(), held.end()))
        if (!used.count(digest) && !m_pulling.count(digest) && isDigest(digest)) fs::remove(blobFile(digest), ignored);
}

std::optional<std::string> ImageStore::writeBlob(const std::string& bytes, std::vector<std::string>& held) {
    std::string digest = "sha256:" + shaHex(SHAAlgorithm::sha256, bytes);
    holdBlob(digest, held);
    std::error_code error;
    if (fs::exists(blobFile(digest), error)) return digest;
    try {
        writeFileAtomically(blobFile(digest), bytes, 0644);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return digest;
}

std::vector<std::string> ImageStore::layerCommands(const DockerImage& image) const {
    std::vector<std::string> commands;
    for (const auto& digest : image.layers) {
        std::filesystem::path blob = blobFile(digest);
        unsigned char magic[4] = {};
        std::ifstream file(blob, std::ios::binary);
        file.read(reinterpret_cast<char*>(magic), sizeof magic);
        if (!file && file.gcount() == 0) throw ContainerError(500, "The layer " + digest + " of image " + image.id + " is missing.");
        bool gzip = magic[0] == 0x1f && magic[1] == 0x8b;
        commands.push_back((gzip ? "gzip -dc " : "cat ") + shellQuoted(blob.string()));
    }
    return commands;
}

}  // namespace brisel::containers
