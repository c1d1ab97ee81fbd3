#pragma once
#include <tuple>
#include "machine/containers/images/DockerImage.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisel::containers {

class HTTPBody;
class HTTPConnection;
struct HTTPRequest;
struct ImageName;
struct RegistryAuth;

// The engine's images: records in "images.json", blobs in "Blobs", pulls from registries, names,
// removal and the image routes of the API.
class ImageStore {
public:
    // What the store needs to know of the engine's containers: which image each uses and whether it
    // runs (removal refuses to take an image from under a container).
    struct ContainerUse {
        std::string containerID;
        std::string imageID;
        bool running = false;
    };
    using ProgressSink = std::function<void(const nlohmann::json&)>;

    explicit ImageStore(std::filesystem::path root);
    ~ImageStore();

    const std::filesystem::path& blobs() const { return m_blobs; }
    std::filesystem::path blobFile(std::string_view digest) const;

    void save();
    size_t count() const;
    // The image a client's text names (id, id prefix of 12 or more digits, name, name@digest).
    std::optional<DockerImage> find(const std::string& text) const;
    void tag(const std::string& source, const std::string& repository, const std::optional<std::string>& tag);
    nlohmann::json remove(const std::string& text, bool force);
    nlohmann::json list(const std::map<std::string, std::vector<std::string>>& filters) const;

    // Brings one image from a registry; progress objects go to `send`.
    void pull(const std::string& reference, const std::optional<std::string>& platform, const RegistryAuth& auth,
              const std::function<bool()>& shouldStop, const ProgressSink& send);

    // Archives: save streams Docker's save layout; load records the images of a save or an OCI
    // layout; import makes a one-layer image of a file-system archive.
    void saveImages(const std::vector<std::string>& names, HTTPConnection& connection);
    std::vector<std::pair<std::string, std::vector<std::string>>> load(const std::filesystem::path& archive);
    void importImage(HTTPBody& body, const HTTPRequest& request, HTTPConnection& connection);
    void handleLoad(HTTPBody& body, HTTPConnection& connection);

    // The image records of GET /system/df: each image's list entry with the number of containers
    // that use it and the size of its layers shared with other images; (records, layers size,
    // reclaimable size).
    std::tuple<nlohmann::json, int64_t, int64_t> diskUsageImages(const std::map<std::string, int64_t>& containerCounts) const;

    // The commands that write each layer of `image` as an uncompressed tar stream in the container VM
    // (which sees the blobs at their paths here), bottom layer first.
    std::vector<std::string> layerCommands(const DockerImage& image) const;
    // Pushes the tags of a local image, answering the client with progress lines.
    void push(const std::string& name, const HTTPRequest& request, HTTPConnection& connection);

    // The routes under /images and /distribution. True when the handler took the connection over.
    bool handle(HTTPRequest& request, HTTPBody& body, const std::shared_ptr<HTTPConnection>& connection);

    // Hooks the engine sets: image events, the containers that use images, unserved requests.
    std::function<void(const std::string& action, const std::string& id, const std::string& name)> onEvent;
    std::function<std::vector<ContainerUse>()> containerUses;
    std::function<void(const HTTPRequest&)> logUnsupported;

private:
    struct Held;
    DockerImage* findLocked(const std::string& text);
    void assignTag(const ImageName& name, DockerImage& image);
    void holdBlob(const std::string& digest, std::vector<std::string>& held);
    void releaseHeldBlobs(const std::vector<std::string>& held, bool completed);
    std::optional<std::string> writeBlob(const std::string& bytes, std::vector<std::string>& held);
    void publish(const std::string& action, const std::string& id, const std::string& name);
    void handleCreate(HTTPRequest& request, HTTPConnection& connection);
    nlohmann::json prune(const HTTPRequest& request);

    std::filesystem::path transferFolder(const std::string& kind) const;

    std::filesystem::path m_root;
    std::filesystem::path m_blobs;
    mutable std::recursive_mutex m_lock;
    std::map<std::string, DockerImage> m_images;
    std::map<std::string, int64_t> m_pulling;
};

}  // namespace brisel::containers
