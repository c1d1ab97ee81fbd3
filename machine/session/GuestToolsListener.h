#pragma once
// The host's end of a guest-tools port on the machine's socket device: it takes the newest
// connection (a new tools process replaces the old one), hands each line it reads to `onLine` and
// tells `onConnectionChange` when a connection comes or goes. Main queue only.
#include "foundation/UnixConnection.h"
#include "machine/session/ToolsListener.h"
#include "platform/dispatch/ReadSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace virtualization {
class SocketDevice;
}

namespace brisel {

class GuestToolsListener final : public ToolsListener, public std::enable_shared_from_this<GuestToolsListener> {
public:
    static std::shared_ptr<GuestToolsListener> make(std::shared_ptr<virtualization::SocketDevice> sockets, uint32_t port,
                                                    std::function<void(const std::string&)> onLine,
                                                    std::function<void()> onConnectionChange);
    ~GuestToolsListener() override;

    bool hasConnection() const override { return m_connection.has_value(); }
    // Writes one line; without a connection, or when the write fails (which drops the connection), false.
    bool send(const std::string& line);
    void dropConnection();
    void close();

private:
    GuestToolsListener() = default;
    void accept(int descriptor);
    void readable();

    std::shared_ptr<virtualization::SocketDevice> m_sockets;
    uint32_t m_port = 0;
    std::function<void(const std::string&)> m_onLine;
    std::function<void()> m_onConnectionChange;
    std::optional<UnixConnection> m_connection;
    std::optional<dispatch::ReadSource> m_source;
};

}  // namespace brisel
