#include "machine/containers/engine/EventBus.h"

#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/JSONText.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brisel::containers {

namespace {

bool anyOf(const std::vector<std::string>& values, const auto& test) {
    return std::any_of(values.begin(), values.end(), test);
}

std::optional<std::string> attribute(const DockerEvent& event, const std::string& key) {
    auto found = event.attributes.find(key);
    if (found == event.attributes.end()) return std::nullopt;
    return found->second;
}

}  // namespace

bool DockerEvent::matches(const std::map<std::string, std::vector<std::string>>& filters) const {
    auto values = [&](const char* key) -> const std::vector<std::string>* {
        auto found = filters.find(key);
        return found == filters.end() ? nullptr : &found->second;
    };
    if (auto list = values("type"); list && !anyOf(*list, [&](const auto& v) { return v == type; })) return false;
    auto actions = values("event");
    if (!actions) actions = values("action");
    if (actions && !anyOf(*actions, [&](const auto& v) { return action == v || action.starts_with(v + ":"); })) return false;
    if (auto list = values("container")) {
        std::optional<std::string> container = type == "container" ? std::optional(id) : attribute(*this, "container");
        if (!container) return false;
        auto name = attribute(*this, "name");
        if (!anyOf(*list, [&](const auto& v) { return container->starts_with(v) || (name && *name == v); })) return false;
    }
    if (auto list = values("image")) {
        auto image = attribute(*this, "image");
        if (!anyOf(*list, [&](const auto& v) { return (image && *image == v) || id == v; })) return false;
    }
    if (auto list = values("network")) {
        auto name = attribute(*this, "name");
        if (type != "network" || !anyOf(*list, [&](const auto& v) { return id.starts_with(v) || (name && *name == v); }))
            return false;
    }
    if (auto list = values("volume"); list && (type != "volume" || !anyOf(*list, [&](const auto& v) { return id == v; })))
        return false;
    if (auto list = values("label")) {
        for (const auto& filter : *list) {
            auto equals = filter.find('=');
            auto value = attribute(*this, filter.substr(0, equals));
            if (!value || (equals != std::string::npos && *value != filter.substr(equals + 1))) return false;
        }
    }
    return true;
}

nlohmann::json DockerEvent::document() const {
    int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    nlohmann::json out = {{"Type", type},
                          {"Action", action},
                          {"Actor", {{"ID", id}, {"Attributes", attributes}}},
                          {"scope", "local"},
                          {"time", nanoseconds / 1000000000},
                          {"timeNano", nanoseconds}};
    if (type == "container") {
        out["status"] = action;
        out["id"] = id;
        out["from"] = attribute(*this, "image").value_or("");
    }
    return out;
}

void EventBus::publish(DockerEvent event) {
    std::lock_guard guard(m_lock);
    m_history.emplace_back(++m_count, std::move(event));
    while (m_history.size() > historyLimit) m_history.pop_front();
    m_condition.notify_all();
}

int64_t EventBus::listeners() const {
    std::lock_guard guard(m_lock);
    return m_listeners;
}

void EventBus::stream(HTTPConnection& connection, std::optional<std::chrono::system_clock::time_point> since,
                      std::optional<std::chrono::system_clock::time_point> until,
                      const std::map<std::string, std::vector<std::string>>& filters) {
    connection.beginChunkedAnswer(200, "application/json");
    std::unique_lock lock(m_lock);
    ++m_listeners;
    auto start = since.value_or(std::chrono::system_clock::now());
    int64_t next = m_count + 1;
    for (const auto& [sequence, event] : m_history) {
        if (event.time >= start) {
            next = sequence;
            break;
        }
    }
    bool ended = false;
    while (!ended) {
        // Entries are copied one at a time: the history may move while the lock is let go to write.
        for (size_t i = 0; i < m_history.size() && !ended; ++i) {
            if (m_history[i].first < next) continue;
            auto [sequence, event] = m_history[i];
            if (until && event.time > *until) {
                ended = true;
                break;
            }
            lock.unlock();
            bool written = !event.matches(filters) || connection.writeChunk(encodeJSONObject(event.document()) + "\n");
            lock.lock();
            if (!written) ended = true;
            next = sequence + 1;
            // The history may have dropped entries meanwhile: find our place again.
            i = size_t(-1);
        }
        if (ended) break;
        if (until && std::chrono::system_clock::now() >= *until) break;
        auto wake = std::chrono::system_clock::now() + std::chrono::seconds(5);
        if (until && *until < wake) wake = *until;
        m_condition.wait_until(lock, wake, [&] { return m_count >= next; });
        if (connection.peerHasClosed()) break;
    }
    --m_listeners;
    lock.unlock();
    connection.endChunkedAnswer();
}

}  // namespace brisel::containers
