#pragma once
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {

class HTTPConnection;

// One thing that happened to a container, image, network or volume.
struct DockerEvent {
    std::string type;
    std::string action;
    std::string id;
    std::map<std::string, std::string> attributes;
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();

    bool matches(const std::map<std::string, std::vector<std::string>>& filters) const;
    nlohmann::json document() const;
};

// The engine's events: the newest 1000, and the /events streams that follow them.
class EventBus {
public:
    static constexpr size_t historyLimit = 1000;

    void publish(DockerEvent event);
    int64_t listeners() const;
    // GET /events: replays from `since` (or from now), follows new events until `until` or until the
    // client leaves. Each stream is one chunked answer.
    void stream(HTTPConnection& connection, std::optional<std::chrono::system_clock::time_point> since,
                std::optional<std::chrono::system_clock::time_point> until,
                const std::map<std::string, std::vector<std::string>>& filters);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_condition;
    std::deque<std::pair<int64_t, DockerEvent>> m_history;
    int64_t m_count = 0;
    int64_t m_listeners = 0;
};

}  // namespace brisel::containers
