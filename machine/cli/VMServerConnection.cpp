#include "machine/cli/VMServerConnection.h"

#include "machine/agents/wire/JSONRPC.h"
#include "shared/control/ControlSocket.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace brisel {

using nlohmann::json;

namespace {

constexpr size_t socketChunk = 65'536;

// Invalid UTF-8 becomes U+FFFD, one per maximal bad sequence.
std::string replacingInvalidUTF8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    while (i < bytes.size()) {
        unsigned char c = b[i];
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) length = 1;
        else if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c == 0xE0) length = 3, low = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) length = 3;
        else if (c == 0xED) length = 3, high = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) length = 3;
        else if (c == 0xF0) length = 4, low = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) length = 4;
        else if (c == 0xF4) length = 4, high = 0x8F;
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        size_t good = 1;
        while (good < length && i + good < bytes.size()) {
            unsigned char next = b[i + good];
            unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++good;
        }
        if (good == length) {
            out.append(bytes, i, length);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += good;
    }
    return out;
}

}  // namespace

VMServerConnection::VMServerConnection(const UUID& machine, std::string whenOff, std::filesystem::path folder)
    : m_machine(machine), m_whenOff(std::move(whenOff)), m_folder(std::move(folder)) {}

VMServerConnection::~VMServerConnection() { drop(); }

void VMServerConnection::drop() {
    m_replies.reset();
    if (m_connection != -1) ::close(m_connection);
    m_connection = -1;
}

std::string VMServerConnection::relay(const std::string& line, const json& id) {
    try {
        connect();
        send(line + "\n");
        return replacingInvalidUTF8(call(id));
    } catch (const MCPRelayFailure& failure) {
        // After a time-out the socket stays: a late answer is skipped by its id on the next call.
        if (!dynamic_cast<const MCPLines::TimedOut*>(&failure)) drop();
        json result = toolErrorResult(failure.message());
        if (auto answer = jsonRPCResponse(id, &result)) return *answer;
        json plain = toolErrorResult("The VM's answer can't be read.");
        return jsonRPCResponse(id, &plain).value_or("");
    }
}

// True when the open connection is healthy. Whole lines waiting are answers nobody awaits any more:
// they are skipped here, so a server that keeps writing between calls can't grow the buffer past one
// line's limit.
bool VMServerConnection::probe() {
    try {
        while (m_replies->readLine(std::chrono::steady_clock::now())) {}
        return false;  // end of stream: the machine's server went away
    } catch (const MCPLines::TimedOut&) {
        return true;
    } catch (const MCPRelayFailure&) {
        return false;
    }
}

void VMServerConnection::connect() {
    if (m_connection != -1 && probe()) return;
    drop();
    int descriptor;
    try {
        descriptor = MachineLink::connectControlSocket(m_machine, m_folder);
    } catch (const MCPRelayFailure& failure) {
        throw MCPRelayFailure(failure.message() + " " + m_whenOff);
    }
    m_connection = descriptor;
    m_replies.emplace(descriptor);
    try {
        std::string handshake = "brisel-relay-" + UUID::random().string();
        json greeting{{"jsonrpc", "2.0"},
                      {"id", handshake},
                      {"method", "initialize"},
                      {"params", initialization.value_or(json::object())}};
        send(greeting.dump() + "\n");
        std::string answer = call(handshake);
        json parsed = json::parse(answer, nullptr, false);
        if (parsed.is_discarded()) throw MCPRelayFailure("The VM's server didn't take this connection.");
        if (parsed.is_object() && parsed.contains("result")) {
            send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
            return;
        }
        std::string text = "The VM's server didn't take this connection";
        const json* error = parsed.is_object() && parsed.contains("error") ? &parsed["error"] : nullptr;
        if (error && error->is_object() && error->contains("message") && (*error)["message"].is_string())
            text += ": " + (*error)["message"].get<std::string>() + ".";
        else
            text += ".";
        throw MCPRelayFailure(text);
    } catch (...) {
        drop();
        throw;
    }
}

void VMServerConnection::send(const std::string& line) { MCPLines::write(line, m_connection, socketChunk); }

std::string VMServerConnection::call(const json& id) {
    if (!m_replies) throw MCPRelayFailure("This VM's server isn't connected.");
    auto deadline = std::chrono::steady_clock::now() + answerWait;
    for (;;) {
        auto line = m_replies->readLine(deadline);
        if (!line)
            throw MCPRelayFailure(
                "The VM ended the connection before it answered, as it does when it stops. Try again.");
        json message = json::parse(replacingInvalidUTF8(*line), nullptr, false);
        if (message.is_discarded() || !message.is_object()) continue;
        auto found = message.find("id");
        if (found == message.end()) continue;
        auto error = message.find("error");
        if (found->is_null() && error != message.end() && error->is_object()) {
            auto text = error->find("message");
            if (text != error->end() && text->is_string()) throw MCPRelayFailure(text->get<std::string>());
            throw MCPRelayFailure("The VM's server refused the connection.");
        }
        // Equal as JSON values: a text never matches a number.
        if (*found == id && found->is_string() == id.is_string()) return *line;
    }
}

}  // namespace brisel
