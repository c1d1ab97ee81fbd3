#include "machine/containers/api/HTTPConnection.h"

#include "machine/containers/api/ClientName.h"
#include "machine/containers/api/HTTPAnswer.h"
#include "machine/containers/api/JSONText.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisel::containers {

namespace {

// Invalid UTF-8 sequences become U+FFFD, so that a hostile byte never reaches JSON or a log whole.
std::string repairUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && length > 1) {
            uint32_t point = c & (0x7F >> length);
            for (size_t k = 1; k < length; ++k) point = (point << 6) | (bytes[i + k] & 0x3F);
            const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = point >= least[length] && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

HTTPConnection::HTTPConnection(int descriptor, std::optional<std::string> client)
    : m_descriptor(descriptor), m_clientFound(std::move(client)) {}

HTTPConnection::HTTPConnection(Buffered, std::string bytes) : m_buffer(std::move(bytes)) {}

HTTPConnection HTTPConnection::overBytes(std::string bytes) {
    return HTTPConnection(Buffered{}, std::move(bytes));
}

HTTPConnection::~HTTPConnection() {
    if (!m_isClosed.exchange(true) && m_descriptor >= 0) ::close(m_descriptor);
}

void HTTPConnection::close() {
    if (m_isClosed.exchange(true) || m_descriptor < 0) return;
    ::shutdown(m_descriptor, SHUT_RDWR);
    ::close(m_descriptor);
}

bool HTTPConnection::fill() {
    if (m_position > 0 && m_position == m_buffer.size()) {
        m_buffer.clear();
        m_position = 0;
    }
    if (m_descriptor < 0 || m_isClosed.load()) return false;
    char chunk[65536];
    for (;;) {
        pollfd poller{m_descriptor, POLLIN, 0};
        (void)::poll(&poller, 1, 1000);
        ssize_t got = ::recv(m_descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            m_buffer.append(chunk, size_t(got));
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (m_isClosed.load()) return false;
            continue;
        }
        return false;
    }
}

std::optional<std::string> HTTPConnection::readLine(size_t limit) {
    size_t scanned = m_position;
    for (;;) {
        size_t feed = m_buffer.find('\n', scanned);
        if (feed != std::string::npos) {
            size_t end = feed;
            if (end > m_position && m_buffer[end - 1] == '\r') --end;
            std::string line = repairUTF8(std::string_view(m_buffer).substr(m_position, end - m_position));
            m_position = feed + 1;
            return line;
        }
        if (m_buffer.size() - m_position >= limit) return std::nullopt;
        size_t unread = m_buffer.size() - m_position;
        if (!fill()) return std::nullopt;
        // fill() may have dropped consumed bytes: scan from where the unread part now stands.
        scanned = m_position + unread;
    }
}

std::optional<std::string> HTTPConnection::readBytes(size_t count) {
    if (m_position == m_buffer.size() && !fill()) return std::nullopt;
    size_t take = std::min(count, m_buffer.size() - m_position);
    std::string piece = m_buffer.substr(m_position, take);
    m_position += take;
    return piece;
}

std::string HTTPConnection::takeBuffered() {
    std::string rest = m_buffer.substr(m_position);
    m_buffer.clear();
    m_position = 0;
    return rest;
}

bool HTTPConnection::write(std::string_view bytes) {
    std::lock_guard guard(m_writeLock);
    if (m_descriptor < 0 || m_isClosed.load()) return false;
    while (!bytes.empty()) {
        ssize_t sent = ::send(m_descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(size_t(sent));
    }
    return true;
}

bool HTTPConnection::respond(int status, std::string_view body, std::string_view contentType,
                             const std::vector<std::string>& headers) {
    std::vector<std::string> lines;
    bool bodyless = status == 204 || status == 304;
    if (!bodyless) {
        lines.push_back("Content-Type: " + std::string(contentType));
        lines.push_back("Content-Length: " + std::to_string(body.size()));
    }
    lines.insert(lines.end(), headers.begin(), headers.end());
    std::string answer = makeAnswerHead(status, lines);
    if (!bodyless && !m_isHead) answer.append(body);
    return write(answer);
}

bool HTTPConnection::respondJSON(int status, const nlohmann::json& body, const std::vector<std::string>& headers) {
    return respond(status, encodeJSONObject(body) + "\n", "application/json", headers);
}

bool HTTPConnection::beginChunkedAnswer(int status, std::string_view contentType) {
    return write(makeAnswerHead(status, {"Content-Type: " + std::string(contentType), "Transfer-Encoding: chunked"}));
}

bool HTTPConnection::writeChunk(std::string_view bytes) {
    if (bytes.empty()) return true;  // an empty chunk would end the answer
    char size[32];
    int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string chunk(size, size_t(length));
    chunk.append(bytes);
    chunk += "\r\n";
    return write(chunk);
}

bool HTTPConnection::writeJSONLine(const nlohmann::json& value) {
    return writeChunk(encodeJSONObject(value) + "\r\n");
}

bool HTTPConnection::endChunkedAnswer() {
    return write("0\r\n\r\n");
}

bool HTTPConnection::writeStreamHead(bool upgrade, std::string_view contentType) {
    std::string type = "Content-Type: " + std::string(contentType);
    if (upgrade) return write(makeAnswerHead(101, {type, "Connection: Upgrade", "Upgrade: tcp"}));
    return write(makeAnswerHead(200, {type}));
}

bool HTTPConnection::peerHasClosed() const {
    if (m_descriptor < 0 || m_isClosed.load()) return true;
    char byte;
    ssize_t got = ::recv(m_descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return false;
    if (got == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::string HTTPConnection::clientName() {
    std::lock_guard guard(m_clientLock);
    if (!m_clientFound) m_clientFound = clientDescription(m_descriptor);
    return *m_clientFound;
}

}  // namespace brisel::containers
