#include "machine/containers/engine/ContainerAgent.h"

#include "foundation/Base64.h"
#include "machine/containers/api/ContainerError.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <sys/socket.h>
#include <unistd.h>

namespace brisel::containers {

namespace {

const char* hungUp = "The container VM's agent hung up.";
const char* noAnswer = "The container VM's agent ended without an answer.";

std::string_view trimmed(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(size_t(written));
    }
    return true;
}

std::string readToEnd(int descriptor) {
    std::string answer;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return answer;
        answer.append(buffer, size_t(got));
    }
}

// Closes the connection however the command ends.
struct Connection {
    int descriptor;
    const std::function<void(int)>& close;
    ~Connection() {
        ::shutdown(descriptor, SHUT_RDWR);
        if (close)
            close(descriptor);
        else
            ::close(descriptor);
    }
};

}  // namespace

std::string percentEscapeAgentArgument(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '\t': escaped += "%09"; break;
        case '\n': escaped += "%0A"; break;
        case '\r': escaped += "%0D"; break;
        case ' ': escaped += "%20"; break;
        case '%': escaped += "%25"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string agentShellLine(std::string_view script) {
    if (script.find('\n') == std::string_view::npos) return "SH " + std::string(script) + "\n";
    return "SH echo " + base64Encode(script) + " | base64 -d | sh\n";
}

std::optional<std::pair<std::string, int>> parseAgentAnswer(std::string_view answer, bool needsLineFeed) {
    std::string_view marker = needsLineFeed ? "\n#EXIT " : "#EXIT ";
    size_t found = answer.rfind(marker);
    if (found == std::string_view::npos) return std::nullopt;
    std::string_view output = answer.substr(0, found);
    std::string_view rest = trimmed(answer.substr(found + marker.size()));
    int status = 1;
    int32_t parsed = 0;
    std::string_view number = rest.starts_with('+') ? rest.substr(1) : rest;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (!number.empty() && error == std::errc() && end == number.data() + number.size()) status = parsed;
    return std::pair{std::string(needsLineFeed ? output : trimmed(output)), status};
}

AgentStream::AgentStream(int descriptor, std::function<void(int)> close) : m_descriptor(descriptor), m_close(std::move(close)) {}

AgentStream::~AgentStream() {
    if (m_descriptor < 0) return;
    ::shutdown(m_descriptor, SHUT_RDWR);
    if (m_close)
        m_close(m_descriptor);
    else
        ::close(m_descriptor);
}

// Closing ends both directions at once (a reader or writer on another thread returns), but the
// descriptor itself is given back only when the last holder lets the stream go: a thread still in a
// read or write never reaches another file that got the same number.
void AgentStream::close() {
    if (m_closed.exchange(true)) return;
    if (m_descriptor >= 0) ::shutdown(m_descriptor, SHUT_RDWR);
}

bool AgentStream::readExactly(char* into, size_t count) {
    while (count > 0) {
        ssize_t got = ::recv(m_descriptor, into, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        count -= size_t(got);
    }
    return true;
}

std::optional<AgentStream::Frame> AgentStream::readFrame() {
    if (m_descriptor < 0 || m_closed) return std::nullopt;
    for (;;) {
        unsigned char header[5];
        if (!readExactly(reinterpret_cast<char*>(header), 5)) return std::nullopt;
        uint32_t length = uint32_t(header[1]) << 24 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 8 | header[4];
        if (length > frameLimit) return std::nullopt;
        std::string payload(length, '\0');
        if (length > 0 && !readExactly(payload.data(), length)) return std::nullopt;
        auto number = [&] {
            if (payload.size() != 4) return uint32_t(0);
            auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
            return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
        };
        Frame frame;
        switch (header[0]) {
        case 1: frame.stdoutBytes = std::move(payload); return frame;
        case 2: frame.stderrBytes = std::move(payload); return frame;
        case 3: frame.exited = number(); return frame;
        case 4: frame.started = number(); return frame;
        default: continue;  // kinds this engine doesn't know are skipped
        }
    }
}

bool AgentStream::writeInput(std::string_view bytes) {
    return m_descriptor >= 0 && !m_closed && writeAll(m_descriptor, bytes);
}

void AgentStream::endInput() {
    if (m_descriptor >= 0 && !m_closed) ::shutdown(m_descriptor, SHUT_WR);
}

std::pair<std::string, int> ContainerAgent::readUntilExit(int descriptor, const std::string& line, std::string_view body) {
    if (!writeAll(descriptor, line + std::string(body))) throw ContainerError(500, hungUp);
    if (!body.empty() || line.starts_with("NET")) ::shutdown(descriptor, SHUT_WR);
    auto answer = parseAgentAnswer(readToEnd(descriptor), false);
    if (!answer) throw ContainerError(500, noAnswer);
    return *answer;
}

std::pair<std::string, int> ContainerAgent::output(std::string_view script) const {
    Connection connection{m_connect(), m_close};
    if (!writeAll(connection.descriptor, agentShellLine(script))) throw ContainerError(500, hungUp);
    auto answer = parseAgentAnswer(readToEnd(connection.descriptor), true);
    if (!answer) throw ContainerError(500, noAnswer);
    return *answer;
}

std::string ContainerAgent::runScript(std::string_view script, const std::string& failure) const {
    auto [text, status] = output(script);
    if (status == 0) return text;
    std::string tail(trimmed(text));
    if (tail.empty()) throw ContainerError(500, failure + ": status " + std::to_string(status));
    if (tail.size() > 400) tail = tail.substr(tail.size() - 400);
    throw ContainerError(500, failure + ": " + tail);
}

std::pair<std::string, int> ContainerAgent::command(const std::string& line, std::string_view body) const {
    Connection connection{m_connect(), m_close};
    return readUntilExit(connection.descriptor, line + "\n", body);
}

std::unique_ptr<AgentStream> ContainerAgent::openStream(const std::string& word, const std::string& id, const std::string& path,
                                                        std::optional<std::pair<int, int>> terminal) const {
    int descriptor = m_connect();
    auto stream = std::make_unique<AgentStream>(descriptor, m_close);
    std::string line = word + " " + id + " " + percentEscapeAgentArgument(path);
    if (terminal) line += " tty " + std::to_string(terminal->first) + " " + std::to_string(terminal->second);
    if (!writeAll(descriptor, line + "\n")) throw ContainerError(500, hungUp);
    return stream;
}

void ContainerAgent::resize(int32_t pid, int rows, int columns) const {
    if (pid < 1 || rows < 1 || columns < 1) return;
    Connection connection{m_connect(), m_close};
    (void)writeAll(connection.descriptor,
                   "RESIZE " + std::to_string(pid) + " " + std::to_string(rows) + " " + std::to_string(columns) + "\n");
    char buffer[64];
    while (::recv(connection.descriptor, buffer, sizeof buffer, 0) > 0) {
    }
}

int ContainerAgent::proxy(const std::string& socketPath) const {
    int descriptor = m_connect();
    bool lineEnd = socketPath.find_first_of("\n\v\f\r") != std::string::npos || socketPath.find("\xC2\x85") != std::string::npos ||
                   socketPath.find("\xE2\x80\xA8") != std::string::npos || socketPath.find("\xE2\x80\xA9") != std::string::npos;
    if (!socketPath.starts_with("/") || lineEnd || !writeAll(descriptor, "PROXY " + socketPath + "\n")) {
        release(descriptor);
        throw ContainerError(500, hungUp);
    }
    return descriptor;
}

int ContainerAgent::proxy(int port, const std::optional<std::string>& host) const {
    int descriptor = m_connect();
    if (!writeAll(descriptor, "PROXY " + (host ? *host + " " : std::string()) + std::to_string(port) + "\n")) {
        release(descriptor);
        throw ContainerError(500, hungUp);
    }
    return descriptor;
}

int ContainerAgent::relayUDP(int port, const std::optional<std::string>& host) const {
    int descriptor = m_connect();
    if (!writeAll(descriptor, "UDP " + (host ? *host + " " : std::string()) + std::to_string(port) + "\n")) {
        release(descriptor);
        throw ContainerError(500, hungUp);
    }
    return descriptor;
}

void ContainerAgent::release(int descriptor) const {
    if (m_close)
        m_close(descriptor);
    else
        ::close(descriptor);
}

bool ContainerAgent::ping() const {
    Connection connection{m_connect(), m_close};
    if (!writeAll(connection.descriptor, "PING\n")) return false;
    char buffer[16];
    ssize_t got = ::recv(connection.descriptor, buffer, sizeof buffer, 0);
    return got >= 4 && std::string_view(buffer, 4) == "PONG";
}

}  // namespace brisel::containers
