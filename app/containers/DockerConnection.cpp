#include "app/containers/DockerConnection.h"

#include "app/containers/TextParts.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"
#include "foundation/UTF8.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace brisel {

namespace {

// The longest socket path (with its final zero byte) that every platform's socket address holds.
constexpr size_t socketPathRoom = 104;

std::string systemText(int code) { return std::strerror(code); }

std::string_view trimmed(std::string_view text, std::string_view blanks) {
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

template <class Integer>
std::optional<Integer> wholeNumber(std::string_view text, int base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

const char* earlyEnd = "The container engine ended its answer early.";
const char* notHTTP = "The container engine's answer isn't HTTP.";

}  // namespace

DockerAPIError::DockerAPIError(int status, std::string message)
    : std::runtime_error(message.empty() ? "The container engine answered " + std::to_string(status) + "." : message),
      m_status(status),
      m_message(std::move(message)) {}

std::string DockerResponse::errorMessage() const {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    try {
        nlohmann::json value = parseJSON(text, "the container engine's answer");
        if (value.is_object()) {
            auto found = value.find("message");
            if (found != value.end() && found->is_string()) return found->get<std::string>();
        }
    } catch (const FoundationError&) {
        // not JSON: the text itself
    }
    return std::string(trimmed(replacingInvalidUTF8(text), " \t\r\n\v\f"));
}

double DockerConnection::uptimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

DockerConnection::DockerConnection(int descriptor) : m_descriptor(descriptor), m_scratch(65536, 0) {}

DockerConnection::DockerConnection(DockerConnection&& other) noexcept
    : deadline(other.deadline),
      m_descriptor(other.m_descriptor),
      m_buffer(std::move(other.m_buffer)),
      m_position(other.m_position),
      m_scratch(std::move(other.m_scratch)),
      m_closed(other.m_closed) {
    other.m_closed = true;
    other.m_descriptor = -1;
}

DockerConnection::~DockerConnection() { close(); }

void DockerConnection::close() {
    if (m_closed) return;
    m_closed = true;
    ::close(m_descriptor);
}

DockerConnection DockerConnection::connect(const std::filesystem::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw DockerClientError::io("Can't connect to the container engine: Cannot create a VM control connection.");
    // A write to an engine that stopped reading gives up after five seconds instead of hanging.
    timeval sendLimit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    const std::string path = socket.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > socketPathRoom) {
        ::close(fd);
        throw DockerClientError::io("The container engine's socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1)) ==
            0 ||
        errno == 0) {
        return DockerConnection(fd);
    }
    int code = errno;
    ::close(fd);
    if (code == ECONNREFUSED || code == ENOENT) throw DockerClientError::notRunning();
    throw DockerClientError::io("The container engine's socket can't be reached: " + systemText(code) + ".");
}

std::vector<uint8_t> DockerConnection::encodeBody(const nlohmann::json* value) {
    if (!value) return {};
    std::string text = encodeCompactJSON(*value);
    return {text.begin(), text.end()};
}

std::string DockerConnection::queryText(const DockerQuery& query) {
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        out += percentEncoded(name);
        out += '=';
        out += percentEncoded(value);
    }
    return out;
}

std::string DockerConnection::pathSegment(std::string_view segment) {
    // The characters a path may hold, "/" aside.
    return percentEncoded(segment, "!$&'()*+,;=:@");
}

std::string DockerConnection::writeRequest(std::string_view method, std::string_view path, const DockerQuery& query,
                                           size_t bodySize, bool json, bool upgrade) {
    std::string target(path);
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
    if (!query.empty()) target += "?" + queryText(query);
    std::string head;
    head += std::string(method) + " " + target + " HTTP/1.1\r\n";
    head += "Host: docker\r\n";
    head += "User-Agent: Brisel\r\n";
    if (json) head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    head += upgrade ? "Connection: Upgrade\r\nUpgrade: tcp\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return head;
}

void DockerConnection::send(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count = ::send(m_descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += size_t(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw DockerClientError::timedOut();
        int code = count < 0 ? errno : EPIPE;
        throw DockerClientError::io("Can't send to the container engine: " + systemText(code) + ".");
    }
}

void DockerConnection::waitReadable() {
    pollfd entry{m_descriptor, POLLIN, 0};
    if (!deadline) {
        while (::poll(&entry, 1, 1000) == 0) {
        }
        return;
    }
    for (;;) {
        double wait = std::ceil((*deadline - uptimeNow()) * 1000);
        int milliseconds = int(std::clamp(wait, 0.0, 2147483647.0));
        int ready = ::poll(&entry, 1, milliseconds);
        if (ready > 0) return;
        if (ready == 0) throw DockerClientError::timedOut();
        if (errno != EINTR) return;  // the read that follows reports the end
    }
}

bool DockerConnection::fill() {
    if (m_position > 0 && m_position == m_buffer.size()) {
        m_buffer.clear();
        m_position = 0;
    }
    waitReadable();
    for (;;) {
        ssize_t count = ::read(m_descriptor, m_scratch.data(), m_scratch.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        m_buffer.insert(m_buffer.end(), m_scratch.begin(), m_scratch.begin() + count);
        return true;
    }
}

std::optional<std::string> DockerConnection::readLine(size_t limit) {
    // Bytes after m_position already searched; fill() empties the buffer only when nothing is left
    // unconsumed, so the count stays true across reads.
    size_t searched = 0;
    for (;;) {
        auto begin = m_buffer.begin() + ptrdiff_t(m_position + searched);
        auto found = std::find(begin, m_buffer.end(), uint8_t('\n'));
        if (found != m_buffer.end()) {
            size_t end = size_t(found - m_buffer.begin());
            size_t length = end - m_position;
            if (length > 0 && m_buffer[end - 1] == '\r') --length;
            std::string line = replacingInvalidUTF8({reinterpret_cast<const char*>(m_buffer.data()) + m_position, length});
            m_position = end + 1;
            return line;
        }
        if (unconsumed() >= limit) throw DockerClientError::io(notHTTP);
        searched = unconsumed();
        if (!fill()) return std::nullopt;
    }
}

DockerResponse DockerConnection::readHead() {
    for (;;) {
        std::optional<std::string> status;
        do {
            status = readLine();
            if (!status) throw DockerClientError::io(earlyEnd);
        } while (status->empty());
        std::vector<std::string_view> pieces;
        std::string_view rest(*status);
        while (!rest.empty() && pieces.size() < 3) {
            size_t space = rest.find(' ');
            if (pieces.size() == 2) space = std::string_view::npos;
            std::string_view piece = rest.substr(0, space);
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            if (!piece.empty()) pieces.push_back(piece);
        }
        if (pieces.size() < 2 || !pieces[0].starts_with("HTTP/")) throw DockerClientError::io(notHTTP);
        auto code = wholeNumber<int>(pieces[1], 10);
        if (!code || pieces[1].front() == '+') throw DockerClientError::io(notHTTP);

        DockerResponse response;
        response.status = *code;
        for (;;) {
            std::optional<std::string> line = readLine();
            if (!line) throw DockerClientError::io(earlyEnd);
            if (line->empty()) break;
            size_t colon = line->find(':');
            if (colon == std::string::npos) continue;
            std::string name = lowercased(std::string_view(*line).substr(0, colon));
            std::string value(trimmed(std::string_view(*line).substr(colon + 1), " \t"));
            auto [entry, added] = response.headers.emplace(name, value);
            if (!added) entry->second += ", " + value;
        }
        if (response.status == 100) continue;
        return response;
    }
}

bool DockerConnection::handOver(std::optional<uint64_t> count, const BodyHandler& handler, bool pieceLimit) {
    uint64_t left = count.value_or(UINT64_MAX);
    while (left > 0) {
        if (unconsumed() == 0 && !fill()) {
            if (count) throw DockerClientError::io(earlyEnd);
            return true;
        }
        uint64_t take = std::min<uint64_t>(left, unconsumed());
        if (pieceLimit) take = std::min<uint64_t>(take, m_scratch.size());
        std::span<const uint8_t> piece(m_buffer.data() + m_position, size_t(take));
        m_position += size_t(take);
        if (count) left -= take;
        if (!handler(piece)) return false;
    }
    return true;
}

bool DockerConnection::readBody(int status, const std::map<std::string, std::string>& headers,
                                std::string_view method, const BodyHandler& handler) {
    if (method == "HEAD" || status < 200 || status == 204 || status == 304) return true;
    auto encoding = headers.find("transfer-encoding");
    if (encoding != headers.end() && lowercased(encoding->second).find("chunked") != std::string::npos) {
        for (;;) {
            std::optional<std::string> line = readLine();
            if (!line) throw DockerClientError::io(earlyEnd);
            std::string_view sizeText(*line);
            sizeText = sizeText.substr(0, sizeText.find(';'));
            sizeText = trimmed(sizeText, " \t");
            bool negative = !sizeText.empty() && sizeText.front() == '-';
            auto size = wholeNumber<uint64_t>(negative ? std::string_view() : sizeText, 16);
            if (!size) throw DockerClientError::io("The container engine's answer has a bad chunk.");
            if (*size == 0) {
                for (;;) {
                    std::optional<std::string> trailer = readLine();
                    if (!trailer || trailer->empty()) return true;
                }
            }
            if (!handOver(*size, handler, false)) return false;
            if (!readLine()) throw DockerClientError::io(earlyEnd);
        }
    }
    auto length = headers.find("content-length");
    std::optional<int64_t> size = length != headers.end() ? wholeNumber<int64_t>(length->second, 10) : std::nullopt;
    if (size) {
        if (*size <= 0) return true;
        return handOver(uint64_t(*size), handler, true);
    }
    return handOver(std::nullopt, handler, true);
}

DockerConnection::BodyHandler DockerConnection::tooBig(std::vector<uint8_t>& collected) {
    return [&collected](std::span<const uint8_t> piece) {
        collected.insert(collected.end(), piece.begin(), piece.end());
        if (collected.size() > bodyCap) throw DockerClientError::io("The container engine's answer is too big.");
        return true;
    };
}

DockerConnection::BodyHandler DockerConnection::collectCapped(std::vector<uint8_t>& collected) {
    return [&collected](std::span<const uint8_t> piece) {
        collected.insert(collected.end(), piece.begin(), piece.end());
        return collected.size() < bodyCap;
    };
}

DockerResponse DockerConnection::request(const std::filesystem::path& socket, std::string_view method,
                                         std::string_view path, const DockerQuery& query, const nlohmann::json* body,
                                         double timeLimit) {
    std::vector<uint8_t> bytes = encodeBody(body);
    DockerConnection connection = connect(socket);
    connection.deadline = uptimeNow() + timeLimit;
    std::string head = writeRequest(method, path, query, bytes.size(), body != nullptr, false);
    std::vector<uint8_t> whole(head.begin(), head.end());
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    connection.send(whole);
    DockerResponse response = connection.readHead();
    connection.readBody(response.status, response.headers, method, tooBig(response.body));
    connection.close();
    return response;
}

}  // namespace brisel
