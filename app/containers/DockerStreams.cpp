#include "app/containers/DockerStreams.h"

#include "platform/dispatch/Task.h"

#include <sys/socket.h>

#include <algorithm>

namespace brisel {

void DockerStreamHandle::cancel() {
    std::lock_guard lock(m_lock);
    m_cancelled = true;
    if (m_descriptor >= 0) ::shutdown(m_descriptor, SHUT_RDWR);
}

bool DockerStreamHandle::isCancelled() const {
    std::lock_guard lock(m_lock);
    return m_cancelled;
}

void DockerStreamHandle::attach(int descriptor) {
    std::lock_guard lock(m_lock);
    if (m_cancelled) throw dispatch::Cancelled();
    m_descriptor = descriptor;
}

void DockerStreamHandle::detach() {
    std::lock_guard lock(m_lock);
    m_descriptor = -1;
}

int DockerStreamHandle::descriptor() const {
    std::lock_guard lock(m_lock);
    return m_descriptor;
}

std::optional<std::string> DockerStreamAnswer::contentType() const {
    auto found = headers.find("content-type");
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

DockerStreamAnswer dockerStream(const std::filesystem::path& socket, std::string_view method, std::string_view path,
                                const DockerQuery& query, double headLimit, DockerStreamHandle& handle,
                                const DockerConnection::BodyHandler& handler,
                                const std::function<void(const DockerStreamAnswer&)>& onHead) {
    DockerConnection connection = DockerConnection::connect(socket);
    handle.attach(connection.descriptor());  // a cancel that came first: nothing is sent
    DockerStreamAnswer answer;
    bool headRead = false;
    try {
        connection.deadline = DockerConnection::uptimeNow() + headLimit;
        connection.send(DockerConnection::writeRequest(method, path, query, 0, false, false));
        DockerResponse head = connection.readHead();
        headRead = true;
        answer.status = head.status;
        answer.headers = std::move(head.headers);
        // A stream stays open as long as the engine has something to tell.
        connection.deadline.reset();
        if (answer.status < 200 || answer.status > 299) {
            connection.readBody(answer.status, answer.headers, method, DockerConnection::collectCapped(answer.failureBody));
        } else {
            if (onHead) onHead(answer);
            connection.readBody(answer.status, answer.headers, method, handler);
        }
    } catch (...) {
        const bool cancelled = handle.isCancelled();
        handle.detach();
        connection.close();
        if (!cancelled) throw;
        if (!headRead) throw dispatch::Cancelled();
        return answer;  // a cancel after the head ends the stream as if the body had ended
    }
    handle.detach();
    connection.close();
    return answer;
}

std::vector<std::vector<uint8_t>> DockerLineSplitter::split(std::span<const uint8_t> piece) {
    std::vector<std::vector<uint8_t>> lines;
    // Search only the new bytes: the pending ones hold no line feed.
    size_t start = 0;
    size_t searched = m_pending.size();
    m_pending.insert(m_pending.end(), piece.begin(), piece.end());
    for (;;) {
        auto found = std::find(m_pending.begin() + ptrdiff_t(searched), m_pending.end(), uint8_t('\n'));
        if (found == m_pending.end()) break;
        size_t end = size_t(found - m_pending.begin());
        size_t length = end - start;
        if (length > 0 && m_pending[end - 1] == '\r') --length;
        lines.emplace_back(m_pending.begin() + ptrdiff_t(start), m_pending.begin() + ptrdiff_t(start + length));
        start = end + 1;
        searched = start;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + ptrdiff_t(start));
    while (m_pending.size() >= lineLimit) {
        lines.emplace_back(m_pending.begin(), m_pending.begin() + ptrdiff_t(lineLimit));
        m_pending.erase(m_pending.begin(), m_pending.begin() + ptrdiff_t(lineLimit));
    }
    return lines;
}

DockerLogDecoder::DockerLogDecoder(const std::optional<std::string>& contentType)
    : m_raw(contentType && contentType->find("raw-stream") != std::string::npos) {}

std::vector<std::pair<DockerLogDecoder::Stream, std::vector<uint8_t>>> DockerLogDecoder::decode(
    std::span<const uint8_t> piece) {
    std::vector<std::pair<Stream, std::vector<uint8_t>>> out;
    if (m_raw) {
        if (!piece.empty()) out.emplace_back(Stream::stdout, std::vector<uint8_t>(piece.begin(), piece.end()));
        return out;
    }
    size_t at = 0;
    while (at < piece.size()) {
        if (m_left == 0) {
            while (m_header.size() < 8 && at < piece.size()) m_header.push_back(piece[at++]);
            if (m_header.size() < 8) return out;
            m_current = m_header[0] > 1 ? Stream::stderr : Stream::stdout;
            m_left = (uint64_t(m_header[4]) << 24) | (uint64_t(m_header[5]) << 16) | (uint64_t(m_header[6]) << 8) |
                     uint64_t(m_header[7]);
            m_header.clear();
            continue;
        }
        size_t take = size_t(std::min<uint64_t>(m_left, piece.size() - at));
        if (!out.empty() && out.back().first == m_current) {
            out.back().second.insert(out.back().second.end(), piece.begin() + ptrdiff_t(at), piece.begin() + ptrdiff_t(at + take));
        } else {
            out.emplace_back(m_current, std::vector<uint8_t>(piece.begin() + ptrdiff_t(at), piece.begin() + ptrdiff_t(at + take)));
        }
        at += take;
        m_left -= take;
    }
    return out;
}

}  // namespace brisel
