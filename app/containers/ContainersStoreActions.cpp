#include "app/containers/ContainersStoreActions.h"

namespace brisel::ContainersStore {

namespace {

DockerResponse exchange(const std::filesystem::path& socket, std::string_view method, const std::string& path, const DockerQuery& query,
                        double timeLimit, bool acceptsNotModified) {
    DockerResponse answer = DockerConnection::request(socket, method, path, query, nullptr, timeLimit);
    const bool accepted = (answer.status >= 200 && answer.status <= 299) || (acceptsNotModified && answer.status == 304);
    if (!accepted) throw DockerAPIError(answer.status, answer.errorMessage());
    return answer;
}

std::string containerPath(const std::string& id, const char* suffix = "") {
    return "/containers/" + DockerConnection::pathSegment(id) + suffix;
}

}  // namespace

DockerResponse start(const std::filesystem::path& socket, const std::string& id) {
    return exchange(socket, "POST", containerPath(id, "/start"), {}, 300, true);
}

DockerResponse stop(const std::filesystem::path& socket, const std::string& id, bool afterStart) {
    return exchange(socket, "POST", containerPath(id, "/stop"), {{"t", "10"}}, afterStart ? 300 : 45, true);
}

DockerResponse restart(const std::filesystem::path& socket, const std::string& id) {
    return exchange(socket, "POST", containerPath(id, "/restart"), {{"t", "10"}}, 300, false);
}

DockerResponse remove(const std::filesystem::path& socket, const std::string& id, bool force, bool withVolumes, bool afterStart) {
    return exchange(socket, "DELETE", containerPath(id), {{"force", force ? "1" : "0"}, {"v", withVolumes ? "1" : "0"}},
                    afterStart ? 300 : 60, false);
}

DockerResponse removeImage(const std::filesystem::path& socket, const std::string& name) {
    return exchange(socket, "DELETE", "/images/" + DockerConnection::pathSegment(name), {}, 60, false);
}

DockerResponse removeVolume(const std::filesystem::path& socket, const std::string& name) {
    return exchange(socket, "DELETE", "/volumes/" + DockerConnection::pathSegment(name), {}, 60, false);
}

void BusyMarks::clear(const std::optional<std::string>& id, const std::optional<Busy>& mark) {
    if (!id) return;
    auto found = m_busy.find(*id);
    const std::optional<Busy> current = found == m_busy.end() ? std::nullopt : std::optional<Busy>(found->second);
    if (current == mark && found != m_busy.end()) m_busy.erase(found);
}

std::optional<Busy> BusyMarks::of(const std::string& id) const {
    auto found = m_busy.find(id);
    if (found == m_busy.end()) return std::nullopt;
    return found->second;
}

bool BusyMarks::noteStop(const std::string& id) {
    if (of(id) != Busy::starting) return false;
    m_interruptedStarts.insert(id);
    return true;
}

}  // namespace brisel::ContainersStore
