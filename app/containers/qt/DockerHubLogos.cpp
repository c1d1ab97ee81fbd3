#include "app/containers/qt/DockerHubLogos.h"

#include "platform/dispatch/Queue.h"

namespace brisel {

std::shared_ptr<DockerHubLogos> DockerHubLogos::make(std::optional<std::filesystem::path> folder, Fetch fetch) {
    return std::shared_ptr<DockerHubLogos>(new DockerHubLogos(std::move(folder), std::move(fetch)));
}

DockerHubLogos& DockerHubLogos::shared() {
    static std::shared_ptr<DockerHubLogos> logos = make(DockerHub::logoFolder(), [](const std::string& url, const std::optional<std::filesystem::path>& folder) {
        return DockerHub::fetchLogo(url, folder);
    });
    return *logos;
}

std::optional<QImage> DockerHubLogos::cachedImage(const std::string& url) const {
    auto it = m_images.find(url);
    if (it == m_images.end()) return std::nullopt;
    return it->second;
}

dispatch::Task<std::optional<QImage>> DockerHubLogos::image(std::string url) {
    auto self = shared_from_this();
    if (auto cached = cachedImage(url)) co_return cached;
    if (m_missing.count(url)) co_return std::nullopt;
    auto& entry = m_loading[url];
    if (!entry) {
        auto load = std::make_shared<Load>();
        entry = load;
        dispatch::global().async([load, fetch = m_fetch, url, folder = m_folder] {
            Answer answer = fetch(url, folder);
            dispatch::main().async([load, answer = std::move(answer)] {
                load->answer = answer;
                load->done = true;
                auto waiters = std::move(load->waiters);
                for (auto& waiter : waiters) waiter();
            });
        });
    }
    auto load = entry;
    auto finished = dispatch::completion<void>([load](dispatch::Resume<void> resume) {
        if (load->done) resume();
        else load->waiters.push_back([resume] { resume(); });
    });
    co_await finished;
    if (auto it = m_loading.find(url); it != m_loading.end() && it->second == load) m_loading.erase(it);
    if (auto cached = cachedImage(url)) co_return cached;
    if (m_missing.count(url)) co_return std::nullopt;
    switch (load->answer.kind) {
        case Answer::Kind::failed:
            co_return std::nullopt;  // a later call tries again
        case Answer::Kind::missing:
            m_missing.insert(url);
            co_return std::nullopt;
        case Answer::Kind::data:
            break;
    }
    QImage decoded = QImage::fromData(reinterpret_cast<const uchar*>(load->answer.data.data()), static_cast<int>(load->answer.data.size()));
    if (decoded.isNull()) {
        m_missing.insert(url);
        co_return std::nullopt;
    }
    if (m_images.size() >= imageLimit) m_images.clear();
    m_images[url] = decoded;
    co_return decoded;
}

}  // namespace brisel
