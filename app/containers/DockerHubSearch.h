#pragma once
// Docker Hub's public search, without an account: pages of image cards, the older index search when
// the new one fails, and a short-lived cache of answers shared with the tag requests.
#include "app/containers/DockerContainerRecords.h"
#include "app/containers/DockerHub.h"
#include "app/containers/ImageLink.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisel {

struct DockerHubImage {
    enum class Badge { official, verifiedPublisher, openSource, none };

    std::string hubNamespace;
    std::string name;
    std::string description;
    Badge badge = Badge::none;
    int64_t stars = 0;
    int64_t pulls = 0;
    std::optional<std::vector<std::string>> architectures;
    std::optional<std::string> logoURL;
    std::optional<std::string> registry;

    bool operator==(const DockerHubImage&) const = default;

    std::string repositoryPath() const;
    std::string id() const;
    // The image's page on Docker Hub's web host.
    std::string pageURL(const std::string& webHost) const;
    // A card for an image a link names on another registry.
    static DockerHubImage fromLink(const ImageLink& link, std::optional<std::vector<std::string>> architectures);
};

// One tag as the gallery lists it.
struct DockerHubTag {
    std::string name;
    std::optional<DockerTime> updated;
    bool arm64 = false;  // a Linux build for 64-bit Arm
    bool amd64 = false;  // a Linux build for 64-bit Intel
    bool operator==(const DockerHubTag&) const = default;
};

struct DockerHubPage {
    std::vector<DockerHubImage> items;
    int64_t total = 0;
    std::optional<int64_t> next;
    bool operator==(const DockerHubPage&) const = default;
};

namespace DockerHub {

// Answers kept for 900 seconds, at most 200 (then the old ones go, or all), under one lock.
template <class Value>
class Answers {
public:
    std::optional<Value> cachedValue(const std::string& url, double now) const {
        std::lock_guard lock(m_lock);
        auto found = m_values.find(url);
        if (found == m_values.end() || now - found->second.second >= lifetime) return std::nullopt;
        return found->second.first;
    }
    void store(Value value, const std::string& url, double now) {
        std::lock_guard lock(m_lock);
        if (m_values.size() >= limit) {
            std::erase_if(m_values, [&](const auto& entry) { return now - entry.second.second >= lifetime; });
            if (m_values.size() >= limit) m_values.clear();
        }
        m_values[url] = {std::move(value), now};
    }
    static constexpr double lifetime = 900.0;
    static constexpr size_t limit = 200;

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::pair<Value, double>> m_values;
};

// base?key=value&… with keys and values percent-encoded but for letters, digits and "-._~,".
std::string makeURL(const std::string& base, const std::vector<std::pair<std::string, std::string>>& items);
// The logo to show: https only; Gravatar's placeholder dropped, other Gravatar logos asked with d=404.
std::optional<std::string> logoURL(const std::optional<std::string>& text);

// Where Docker Hub is asked (tests give loopback servers of their own), how, and on which clock the
// caches count their 900 seconds.
struct Service {
    std::string webHost = "https://hub.docker.com";
    std::string indexHost = "https://index.docker.io";
    Fetcher fetch = RegistryClient::sharedFetcher();
    std::function<double()> now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    Answers<DockerHubPage> pages;
    Answers<std::vector<DockerHubTag>> tagLists;
    Answers<std::optional<DockerHubTag>> singleTags;

    // Each throws DockerHubError or dispatch::Cancelled unless said otherwise.
    DockerHubPage search(const std::string& query, int64_t from, int64_t size);
    // The first page of at most 100 tags, most recently pushed first; a repository that doesn't exist
    // has none.
    std::vector<DockerHubTag> tags(const std::string& hubNamespace, const std::string& name, const std::string& filter);
    std::optional<DockerHubTag> tag(const std::string& hubNamespace, const std::string& name, const std::string& tagName);
    // "latest" when it exists, else the release to take.
    std::optional<std::string> defaultTag(const std::string& hubNamespace, const std::string& name);
    // The registry image a Docker Hub "microsoft/" repository's description names most; never throws.
    std::optional<ImageLink> microsoftImage(const std::optional<std::string>& registry, const std::string& repositoryPath);
    std::string tagsURL(const std::string& hubNamespace, const std::string& name) const;
};

// The release to take: Arm builds first, whole dotted numbers, then names that start with a number,
// the highest numbers first; without releases the first tag.
std::optional<std::string> releaseTag(const std::vector<DockerHubTag>& tags);
bool isPrerelease(std::string_view name);
// The leading dotted numbers, and whether they are the whole name.
std::pair<std::vector<int64_t>, bool> versionNumbers(std::string_view name);

}  // namespace DockerHub

}  // namespace brisel
