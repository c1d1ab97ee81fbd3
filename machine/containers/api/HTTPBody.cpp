#include "machine/containers/api/HTTPBody.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/HTTPConnection.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace brisel::containers {

namespace {

int64_t contentLength(const std::map<std::string, std::string>& headers) {
    auto found = headers.find("content-length");
    if (found == headers.end()) return 0;
    std::string_view text = found->second;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return 0;
    return value;
}

bool isChunked(const std::map<std::string, std::string>& headers) {
    auto found = headers.find("transfer-encoding");
    if (found == headers.end()) return false;
    std::string value = found->second;
    for (auto& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
    return value.find("chunked") != std::string::npos;
}

// The chunk size: the first non-empty piece between ";" separators, in hexadecimal.
std::optional<int64_t> chunkSize(std::string_view line) {
    std::string_view piece;
    while (true) {
        auto semicolon = line.find(';');
        piece = line.substr(0, semicolon);
        if (!piece.empty() || semicolon == std::string_view::npos) break;
        line.remove_prefix(semicolon + 1);
    }
    if (piece.empty()) return std::nullopt;
    int64_t size = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), size, 16);
    if (error != std::errc() || end != piece.data() + piece.size() || size < 0) return std::nullopt;
    return size;
}

}  // namespace

HTTPBody::HTTPBody(HTTPConnection& connection, const std::map<std::string, std::string>& headers)
    : m_connection(connection), m_left(contentLength(headers)), m_chunked(isChunked(headers)) {
    m_isDone = !m_chunked && m_left == 0;
}

std::optional<std::string> HTTPBody::read(size_t count) {
    if (m_isDone || count == 0) return std::nullopt;
    if (!m_chunked) {
        auto piece = m_connection.readBytes(size_t(std::min<int64_t>(m_left, int64_t(count))));
        if (!piece) {
            m_isDone = true;
            return std::nullopt;
        }
        m_left -= int64_t(piece->size());
        if (m_left <= 0) m_isDone = true;
        return piece;
    }
    if (m_chunkLeft == 0) {
        auto line = m_connection.readLine();
        auto size = line ? chunkSize(*line) : std::nullopt;
        if (!size) {
            m_isDone = true;
            return std::nullopt;
        }
        if (*size == 0) {
            while (true) {
                auto trailer = m_connection.readLine();
                if (!trailer || trailer->empty()) break;
            }
            m_isDone = true;
            return std::nullopt;
        }
        m_chunkLeft = *size;
    }
    auto piece = m_connection.readBytes(size_t(std::min<int64_t>(m_chunkLeft, int64_t(count))));
    if (!piece) {
        m_isDone = true;
        return std::nullopt;
    }
    m_chunkLeft -= int64_t(piece->size());
    if (m_chunkLeft == 0) (void)m_connection.readLine();
    return piece;
}

void HTTPBody::drain() {
    while (read(65536)) {}
}

nlohmann::json HTTPBody::readJSONObject() {
    std::string text;
    while (auto piece = read(65536)) {
        text += *piece;
        if (text.size() > jsonLimit)
            throw ContainerError(400, "The request body is larger than 64 MiB, more than this engine reads.");
    }
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return nlohmann::json::object();
    return value;
}

void HTTPBody::save(const std::filesystem::path& file) {
    int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw ContainerError(500, "Couldn't write " + file.string() + ": " + std::strerror(errno));
    while (auto piece = read(65536)) {
        std::string_view rest = *piece;
        while (!rest.empty()) {
            ssize_t wrote = ::write(descriptor, rest.data(), rest.size());
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                int code = errno;
                ::close(descriptor);
                throw ContainerError(500, "Couldn't write " + file.string() + ": " + std::strerror(code));
            }
            rest.remove_prefix(size_t(wrote));
        }
    }
    ::close(descriptor);
}

}  // namespace brisel::containers
