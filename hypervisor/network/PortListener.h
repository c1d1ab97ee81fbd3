#pragma once
// Listens on the host's loopback (127.0.0.1, and ::1 when it can) at a forward's host port and hands
// every accepted connection, with the current guest port, to a handler that owns it from then on.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadSource.h"

namespace korvane {

class PortListener {
public:
    using AcceptHandler = std::function<void(int descriptor, uint16_t guestPort)>;

    // nullptr when the port is taken or 127.0.0.1 cannot be listened on.
    static std::unique_ptr<PortListener> open(uint16_t hostPort, uint16_t guestPort, AcceptHandler handler);
    // Stops listening and closes the listening sockets (waiting at most about a second).
    ~PortListener();

    uint16_t hostPort() const { return m_hostPort; }
    uint16_t guestPort() const;
    void setGuestPort(uint16_t guestPort);
    size_t socketCount() const { return m_descriptors.size(); }

    // Whether something answers on 127.0.0.1 at the port (or the probe times out after 1 s).
    static bool isPortTaken(uint16_t port);
    // A non-blocking listening socket on the loopback address of the family; nullopt on failure.
    static std::optional<int> openListener(int family, uint16_t port);

private:
    PortListener(uint16_t hostPort, uint16_t guestPort, AcceptHandler handler);
    void acceptAll(size_t index);

    uint16_t m_hostPort;
    mutable std::mutex m_lock;
    uint16_t m_guestPort;
    AcceptHandler m_handler;
    std::vector<int> m_descriptors;
    std::vector<dispatch::ReadSource> m_sources;
    std::vector<bool> m_isPaused;     // sources paused while the process is out of descriptors
    std::shared_ptr<bool> m_alive;    // let go on the queue when the listener goes
    dispatch::Queue m_queue;
};

}  // namespace korvane
