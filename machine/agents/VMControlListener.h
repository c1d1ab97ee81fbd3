#pragma once
// Agents inside a macOS or Linux guest reach the control server over the socket device's port 51782.
// A connection proves which guest user it serves by presenting that user's agent key as its first
// line ("auth <key>"); its lines then reach the server with that user, and otherwise with a refusal.
// At most 8 connections; an unproved one is dropped after 60 seconds without data or to make room.
// Main thread only; each connection reads on a thread of its own.
#include "foundation/UUID.h"
#include "platform/dispatch/Clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace virtualization {
class SocketConnection;
}

namespace brisel {

class VMControlServer;

class VMControlListener : public std::enable_shared_from_this<VMControlListener> {
public:
    static constexpr uint32_t port = 51782;
    static constexpr size_t connectionLimit = 8;
    using KeyTable = std::map<uint32_t, std::string>;

    static std::shared_ptr<VMControlListener> make(std::shared_ptr<VMControlServer> server,
                                                   std::function<KeyTable()> keys,
                                                   std::function<std::string()> limitation,
                                                   std::function<bool()> keysMayCome);
    ~VMControlListener();

    // The socket device's accept handler for port 51782.
    bool shouldAccept(std::shared_ptr<virtualization::SocketConnection> link);
    void keysChanged(const KeyTable& keys);
    void closeAll();

    size_t connectionCount() const { return m_connections.size(); }
    std::optional<uint32_t> user(const UUID& connection) const;
    // Equal length and bytes, compared in time that does not depend on where they differ.
    static bool keyMatches(const std::string& key, const std::string& presented);

private:
    struct Connection {
        std::shared_ptr<virtualization::SocketConnection> link;
        int descriptor = -1;
        dispatch::ContinuousTime opened;
        std::optional<std::string> presented;
        std::optional<std::pair<uint32_t, std::string>> user;
    };
    VMControlListener() = default;
    void drop(const UUID& id);
    void present(const std::string& line, const UUID& id);
    bool shouldWaitForKeys(const UUID& id) const;
    std::optional<std::string> handle(const std::string& line, const UUID& id);
    void connectionEnded(const UUID& id);
    std::optional<std::pair<uint32_t, std::string>> userFor(const std::string& presented, const KeyTable& keys) const;

    std::shared_ptr<VMControlServer> m_server;
    std::function<KeyTable()> m_keys;
    std::function<std::string()> m_limitation;
    std::function<bool()> m_keysMayCome;
    std::map<UUID, Connection> m_connections;
};

}  // namespace brisel
