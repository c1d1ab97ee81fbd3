#pragma once
// The logos of gallery cards: each loaded once (from the disk cache or Docker Hub), kept in memory
// as an image, and remembered when it doesn't exist. Any number of cards may ask for one logo at
// once: they share one load. Main queue only; the loads run on a global queue.
#include "app/containers/DockerHub.h"
#include "platform/dispatch/Task.h"

#include <QImage>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisel {

class DockerHubLogos : public std::enable_shared_from_this<DockerHubLogos> {
public:
    using Answer = DockerHub::LogoAnswer;
    // Blocking: one logo from the cache folder or the network.
    using Fetch = std::function<Answer(const std::string& url, const std::optional<std::filesystem::path>& folder)>;

    static constexpr size_t imageLimit = 500;

    static std::shared_ptr<DockerHubLogos> make(std::optional<std::filesystem::path> folder, Fetch fetch);
    static DockerHubLogos& shared();

    std::optional<QImage> cachedImage(const std::string& url) const;
    dispatch::Task<std::optional<QImage>> image(std::string url);

private:
    struct Load {
        bool done = false;
        Answer answer;
        std::vector<std::function<void()>> waiters;
    };
    DockerHubLogos(std::optional<std::filesystem::path> folder, Fetch fetch) : m_folder(std::move(folder)), m_fetch(std::move(fetch)) {}

    std::optional<std::filesystem::path> m_folder;
    Fetch m_fetch;
    std::map<std::string, QImage> m_images;
    std::set<std::string> m_missing;
    std::map<std::string, std::shared_ptr<Load>> m_loading;
};

}  // namespace brisel
