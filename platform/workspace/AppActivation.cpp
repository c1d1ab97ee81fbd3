#include "platform/workspace/AppActivation.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"
#include "foundation/PrivateFolder.h"
#include "foundation/UnixSocketServer.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace workspace {

namespace {

constexpr const char* kinds[] = {"reopen", "open", "login", "show main window"};

fs::path folderOr(const fs::path& folder) { return folder.empty() ? brisel::privateFolder() : folder; }

}  // namespace

std::string encodeActivationEvent(const ActivationEvent& event) {
    json message = {{"event", kinds[int(event.kind)]}};
    if (!event.paths.empty()) message["paths"] = event.paths;
    return brisel::encodeCompactJSON(message);
}

std::optional<ActivationEvent> decodeActivationEvent(std::string_view line) {
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("event") || !message["event"].is_string()) return std::nullopt;
    ActivationEvent event;
    std::string kind = message["event"].get<std::string>();
    bool known = false;
    for (int i = 0; i < 4; ++i) {
        if (kind == kinds[i]) {
            event.kind = ActivationEvent::Kind(i);
            known = true;
        }
    }
    if (!known) return std::nullopt;
    if (message.contains("paths")) {
        const json& paths = message["paths"];
        if (!paths.is_array() || paths.size() > 10000) return std::nullopt;
        for (const json& path : paths) {
            if (!path.is_string()) return std::nullopt;
            event.paths.push_back(path.get<std::string>());
        }
    }
    return event;
}

void fuzzActivationEvent(std::span<const uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    if (auto event = decodeActivationEvent(text)) {
        if (decodeActivationEvent(encodeActivationEvent(*event)) != event) std::abort();
    }
}

fs::path activationSocket(pid_t pid, const fs::path& folder) {
    return folderOr(folder) / ("app-" + std::to_string(pid) + ".sock");
}

ActivationListener::ActivationListener(Handler handler, fs::path folder)
    : m_handler(std::move(handler)),
      m_server(std::make_unique<brisel::UnixSocketServer>(activationSocket(::getpid(), folder), 1 << 20)) {}

ActivationListener::~ActivationListener() = default;

int ActivationListener::descriptor() const { return m_server->fd(); }

void ActivationListener::serve() {
    while (auto connection = m_server->accept()) {
        try {
            auto line = connection->readLine(std::chrono::seconds(2));
            if (!line) continue;
            auto event = decodeActivationEvent(*line);
            if (!event) continue;
            m_handler(*event);
            connection->sendLine("ok", std::chrono::seconds(2));
        } catch (const brisel::FoundationError&) {
            // A client that stalls or leaves is dropped; the next one is served.
        }
    }
}

bool deliverActivation(pid_t pid, const ActivationEvent& event, std::chrono::milliseconds timeout, fs::path folder) {
    try {
        auto connection = brisel::UnixConnection::connect(activationSocket(pid, folder), 1 << 20);
        if (connection.peerUser() != ::getuid()) return false;
        connection.sendLine(encodeActivationEvent(event), timeout);
        auto reply = connection.readLine(timeout);
        return reply && *reply == "ok";
    } catch (const brisel::FoundationError&) {
        return false;
    }
}

}  // namespace workspace
