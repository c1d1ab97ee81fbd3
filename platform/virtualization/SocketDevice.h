#pragma once
// The virtual machine's socket device: the host listens on ports the guest connects to, and connects
// to ports the guest listens on. Ports are Unix stream sockets in the machine's runtime folder, so
// guest programs running on the host as the guest reach them; a guest port is never a real vsock.
//   "<runtime>/vsock/host-<port>.sock"   a port the host listens on (guests connect here)
//   "<runtime>/vsock/guest-<port>.sock"  a port the guest listens on (the host connects here)
// Only peers of our own user are accepted, in both directions.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"

namespace virtualization {

// One connection of the socket device; closes its descriptor when the last holder lets go.
class SocketConnection {
public:
    SocketConnection(int descriptor, uint32_t sourcePort, uint32_t destinationPort);
    ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    int fileDescriptor() const { return m_descriptor; }
    uint32_t sourcePort() const { return m_sourcePort; }
    uint32_t destinationPort() const { return m_destinationPort; }
    // Closes now; later calls do nothing.
    void close();

private:
    int m_descriptor;
    uint32_t m_sourcePort;
    uint32_t m_destinationPort;
};

class SocketDevice : public std::enable_shared_from_this<SocketDevice> {
public:
    // Answers whether the connection was taken; a refused connection is closed.
    using ShouldAccept = std::function<bool(std::shared_ptr<SocketConnection>)>;
    using ConnectCompletion = std::function<void(std::shared_ptr<SocketConnection>, std::optional<std::string> error)>;

    // The folder "<runtimeFolder>/vsock" is made (mode 0700) on the first listener or connection.
    static std::shared_ptr<SocketDevice> make(std::filesystem::path runtimeFolder);
    ~SocketDevice();

    static std::filesystem::path hostPortPath(const std::filesystem::path& runtimeFolder, uint32_t port);
    static std::filesystem::path guestPortPath(const std::filesystem::path& runtimeFolder, uint32_t port);
    const std::filesystem::path& runtimeFolder() const { return m_runtimeFolder; }

    // Listens on a host port; a second listener on the same port replaces the first. The handler runs
    // on `queue`. Throws brisel::FoundationError when the socket can't be made.
    void setListener(uint32_t port, ShouldAccept shouldAccept, dispatch::Queue queue = dispatch::main());
    void removeListener(uint32_t port);
    bool hasListener(uint32_t port) const;

    // Connects to a guest port in the background; the completion runs once on `queue`, with the
    // connection or a sentence saying why there is none.
    void connect(uint32_t port, ConnectCompletion completion, dispatch::Queue queue = dispatch::main());

private:
    struct Listener;
    explicit SocketDevice(std::filesystem::path runtimeFolder);
    std::filesystem::path folder() const;

    std::filesystem::path m_runtimeFolder;
    mutable std::mutex m_lock;
    std::map<uint32_t, std::shared_ptr<Listener>> m_listeners;
    uint32_t m_nextSourcePort = 1024;
};

}  // namespace virtualization
