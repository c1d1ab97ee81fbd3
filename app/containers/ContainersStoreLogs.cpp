#include "app/containers/ContainersStoreLogs.h"

#include "app/containers/DockerConnection.h"
#include "app/containers/DockerValues.h"
#include "foundation/JSONFile.h"
#include "foundation/UTF8.h"
#include "platform/dispatch/Task.h"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <thread>

namespace brisel::ContainersStore {

namespace {

nlohmann::json answerOf(const std::filesystem::path& socket, const std::string& path) {
    DockerResponse answer = DockerConnection::request(socket, "GET", path, {}, nullptr, 10);
    if (answer.status < 200 || answer.status > 299) throw DockerAPIError(answer.status, answer.errorMessage());
    return parseJSON(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()),
                     "the container engine's answer");
}

}  // namespace

DockerContainerDetails inspect(const std::filesystem::path& socket, const std::string& id) {
    return DockerContainerDetails::decode(answerOf(socket, "/containers/" + DockerConnection::pathSegment(id) + "/json"));
}

DockerImageDetails inspectImage(const std::filesystem::path& socket, const std::string& name) {
    return DockerImageDetails::decode(answerOf(socket, "/images/" + DockerConnection::pathSegment(name) + "/json"));
}

bool LogBatch::append(std::vector<std::string> lines) {
    std::lock_guard lock(m_lock);
    for (std::string& line : lines) {
        m_bytes += line.size() + 1;
        m_lines.push_back(std::move(line));
    }
    size_t drop = 0;
    while (m_lines.size() - drop > 1 && (m_lines.size() - drop > m_lineLimit || m_bytes > byteLimit)) {
        m_bytes -= m_lines[drop].size() + 1;
        ++drop;
    }
    m_lines.erase(m_lines.begin(), m_lines.begin() + ptrdiff_t(drop));
    if (m_scheduled) return false;
    m_scheduled = true;
    return true;
}

std::vector<std::string> LogBatch::take() {
    std::lock_guard lock(m_lock);
    m_bytes = 0;
    m_scheduled = false;
    return std::exchange(m_lines, {});
}

std::string shownLogLine(std::span<const uint8_t> bytes) {
    std::string text = plainLogText(replacingInvalidUTF8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    if (text.find('\r') == std::string::npos) return text;
    std::string last;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\r', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) last = text.substr(start, end - start);
        start = end + 1;
    }
    return last;
}

void logs(const std::filesystem::path& socket, const std::string& id, int64_t tail, bool follow, DockerStreamHandle& handle,
          const std::function<void(std::vector<std::string>)>& onLines) {
    std::optional<DockerLogDecoder> decoder;
    DockerLineSplitter splitter;  // one for both streams: a line's stream isn't kept
    std::exception_ptr failure;
    DockerStreamAnswer answer;
    try {
        answer = dockerStream(socket, "GET", "/containers/" + DockerConnection::pathSegment(id) + "/logs",
                              {{"stdout", "1"}, {"stderr", "1"}, {"follow", follow ? "1" : "0"}, {"tail", std::to_string(tail)}}, 15,
                              handle, [&](std::span<const uint8_t> piece) {
                                  std::vector<std::string> lines;
                                  for (const auto& [stream, data] : decoder->decode(piece))
                                      for (const auto& line : splitter.split(data)) lines.push_back(shownLogLine(line));
                                  if (!lines.empty()) onLines(std::move(lines));
                                  return true;
                              },
                              [&](const DockerStreamAnswer& head) { decoder.emplace(head.contentType()); });
    } catch (const dispatch::Cancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!splitter.pending().empty()) onLines({shownLogLine(splitter.takePending())});
    if (failure) std::rethrow_exception(failure);
    if (answer.status < 200 || answer.status > 299) {
        DockerResponse response{answer.status, answer.headers, answer.failureBody};
        throw DockerAPIError(answer.status, response.errorMessage());
    }
}

std::shared_ptr<DockerStreamHandle> followLogs(const std::filesystem::path& socket, const std::string& id, int64_t tail, bool follow,
                                               std::function<void(std::vector<std::string>)> onLines,
                                               std::function<void(std::optional<std::pair<Failure::Reason, std::string>>)> onEnd,
                                               dispatch::Queue queue) {
    auto handle = std::make_shared<DockerStreamHandle>();
    auto batch = std::make_shared<LogBatch>(size_t(std::max<int64_t>(tail, 0)));
    auto lines = std::make_shared<std::function<void(std::vector<std::string>)>>(std::move(onLines));
    std::thread([=, end = std::move(onEnd)] {
        ::pthread_setname_np(::pthread_self(), "Brisel logs");  // the kernel keeps 15 characters
        std::exception_ptr error;
        try {
            logs(socket, id, tail, follow, *handle, [&](std::vector<std::string> taken) {
                if (!batch->append(std::move(taken))) return;
                queue.async([handle, batch, lines] {
                    if (handle->isCancelled()) return;
                    (*lines)(batch->take());
                });
            });
        } catch (...) {
            error = std::current_exception();
        }
        if (handle->isCancelled()) return;
        std::optional<std::pair<Failure::Reason, std::string>> reason;
        if (error) reason = errorText(error);
        queue.async([end, reason] { end(reason); });
    }).detach();
    return handle;
}

}  // namespace brisel::ContainersStore
