#include "machine/agents/VMControlListener.h"

#include "machine/agents/AgentLineReader.h"
#include "machine/agents/VMControlServer.h"
#include "machine/agents/wire/ConnectionWriter.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Thread.h"
#include "platform/virtualization/SocketDevice.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace brisel {

namespace {

bool isJSONRPCRequest(const std::string& line) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    return parsed.is_object() && parsed.contains("id");
}

}  // namespace

std::shared_ptr<VMControlListener> VMControlListener::make(std::shared_ptr<VMControlServer> server,
                                                           std::function<KeyTable()> keys,
                                                           std::function<std::string()> limitation,
                                                           std::function<bool()> keysMayCome) {
    std::shared_ptr<VMControlListener> listener(new VMControlListener());
    listener->m_server = std::move(server);
    listener->m_keys = std::move(keys);
    listener->m_limitation = std::move(limitation);
    listener->m_keysMayCome = std::move(keysMayCome);
    return listener;
}

VMControlListener::~VMControlListener() { closeAll(); }

bool VMControlListener::keyMatches(const std::string& key, const std::string& presented) {
    if (key.size() != presented.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < key.size(); ++i) difference |= static_cast<unsigned char>(key[i] ^ presented[i]);
    return difference == 0;
}

std::optional<std::pair<uint32_t, std::string>> VMControlListener::userFor(const std::string& presented,
                                                                            const KeyTable& keys) const {
    // A key that two users share proves neither of them.
    std::optional<std::pair<uint32_t, std::string>> found;
    int matches = 0;
    for (const auto& [id, key] : keys) {
        if (keyMatches(key, presented)) {
            found = std::pair(id, key);
            ++matches;
        }
    }
    return matches == 1 ? found : std::nullopt;
}

bool VMControlListener::shouldAccept(std::shared_ptr<virtualization::SocketConnection> link) {
    if (m_connections.size() >= connectionLimit) {
        std::optional<UUID> oldest;
        for (const auto& [id, connection] : m_connections) {
            if (connection.user) continue;
            if (!oldest || connection.opened < m_connections.at(*oldest).opened) oldest = id;
        }
        if (!oldest) return false;
        drop(*oldest);
    }
    int fd = ::fcntl(link->fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval send{5, 0}, receive{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    UUID id = UUID::random();
    m_connections[id] = Connection{link, fd, dispatch::continuousNow(), std::nullopt, std::nullopt};
    auto writer = std::make_shared<ConnectionWriter>(fd);
    m_server->senders[id] = [writer](const std::string& line) {
        dispatch::global(dispatch::QoS::userInitiated).async([writer, line] { (void)writer->write(line); });
    };
    std::weak_ptr<VMControlListener> weak = weak_from_this();
    std::thread([weak, id, fd, writer] {
        dispatch::Thread::setCurrentName("Brisel MCP relay");
        bool firstLine = true;
        bool waited = false;
        AgentLineReader reader;
        reader.idle = [&] {
            return dispatch::main().sync([&] {
                auto self = weak.lock();
                return self && self->m_connections.count(id) && self->m_connections.at(id).user.has_value();
            });
        };
        reader.line = [&](const std::string& line) {
            if (firstLine && line.starts_with("auth ")) {
                firstLine = false;
                dispatch::main().sync([&] {
                    if (auto self = weak.lock()) self->present(line, id);
                });
                return true;
            }
            firstLine = false;
            if (!waited && isJSONRPCRequest(line)) {
                waited = true;
                // Keys may come a moment after the guest's relay connects: the first request waits
                // for them, at most 15 seconds.
                for (int round = 0; round < 60; ++round) {
                    bool wait = dispatch::main().sync([&] {
                        auto self = weak.lock();
                        return self && self->shouldWaitForKeys(id);
                    });
                    if (!wait) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
            }
            std::optional<std::string> answer = dispatch::main().sync([&]() -> std::optional<std::string> {
                auto self = weak.lock();
                return self ? self->handle(line, id) : std::nullopt;
            });
            return !answer || writer->write(*answer);
        };
        reader.run(fd);
        dispatch::main().sync([&] {
            if (auto self = weak.lock()) self->connectionEnded(id);
        });
        writer->markClosed();
        ::close(fd);
    }).detach();
    return true;
}

void VMControlListener::drop(const UUID& id) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) return;
    Connection connection = std::move(found->second);
    m_connections.erase(found);
    m_server->clientDisconnected(id);
    ::shutdown(connection.descriptor, SHUT_RDWR);
    connection.link->close();
}

void VMControlListener::connectionEnded(const UUID& id) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) return;
    auto link = found->second.link;
    m_connections.erase(found);
    m_server->clientDisconnected(id);
    link->close();
}

void VMControlListener::present(const std::string& line, const UUID& id) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) return;
    found->second.presented = line.substr(5);
    found->second.user = userFor(*found->second.presented, m_keys());
}

bool VMControlListener::shouldWaitForKeys(const UUID& id) const {
    auto found = m_connections.find(id);
    return found != m_connections.end() && !found->second.user && found->second.presented && m_keys().empty() &&
           m_keysMayCome();
}

std::optional<std::string> VMControlListener::handle(const std::string& line, const UUID& id) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) return std::nullopt;
    CallerStanding caller = found->second.user ? CallerStanding::allowed(found->second.user->first)
                                               : CallerStanding::refused(m_limitation());
    return m_server->handleLine(line, id, caller, VMControlServer::Origin::guest);
}

void VMControlListener::keysChanged(const KeyTable& keys) {
    std::vector<UUID> ids;
    for (const auto& [id, connection] : m_connections) ids.push_back(id);
    for (const auto& id : ids) {
        auto found = m_connections.find(id);
        if (found == m_connections.end()) continue;
        Connection& connection = found->second;
        if (connection.user) {
            auto key = keys.find(connection.user->first);
            // Still the user's key, and still proving only that user.
            if (key == keys.end() || key->second != connection.user->second ||
                userFor(connection.user->second, keys) != connection.user) {
                drop(id);
            }
        } else if (connection.presented) {
            connection.user = userFor(*connection.presented, keys);
        }
    }
}

void VMControlListener::closeAll() {
    std::vector<UUID> ids;
    for (const auto& [id, connection] : m_connections) ids.push_back(id);
    for (const auto& id : ids) drop(id);
}

std::optional<uint32_t> VMControlListener::user(const UUID& connection) const {
    auto found = m_connections.find(connection);
    if (found == m_connections.end() || !found->second.user) return std::nullopt;
    return found->second.user->first;
}

}  // namespace brisel
