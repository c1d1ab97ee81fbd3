#pragma once
// The door through which processes of this user on the host reach one machine's control server: a
// Unix socket named after the machine in the private control folder, held by the machine's control
// lock for the listener's whole life. Peers of another user are closed before a byte is read; each
// connection gets a client id, a reading thread that hands lines to the server on the main thread,
// and a ConnectionWriter for answers and pushed lines. Main thread only.
#include "foundation/UUID.h"
#include "platform/dispatch/ReadSource.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace brisel {

class VMControlServer;

class VMHostControlListener : public std::enable_shared_from_this<VMHostControlListener> {
public:
    static constexpr size_t connectionLimit = 32;

    // A listening listener, or MCPRelayFailure with the reason.
    static std::shared_ptr<VMHostControlListener> start(std::shared_ptr<VMControlServer> server, const UUID& identity);
    static std::shared_ptr<VMHostControlListener> start(std::shared_ptr<VMControlServer> server, const UUID& identity,
                                                        const std::filesystem::path& folder);
    ~VMHostControlListener();
    VMHostControlListener(const VMHostControlListener&) = delete;
    VMHostControlListener& operator=(const VMHostControlListener&) = delete;

    // Stops listening, drops every connection, removes the socket file when it is still ours and
    // releases the lock. A second call does nothing.
    void close();

    const std::filesystem::path& path() const { return m_path; }
    size_t connectionCount() const { return m_connections.size(); }

private:
    VMHostControlListener(std::shared_ptr<VMControlServer> server, std::filesystem::path path);
    void acceptPending();
    void refuse(int descriptor);

    std::shared_ptr<VMControlServer> m_server;
    std::filesystem::path m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    int m_listening = -1;
    std::optional<dispatch::ReadSource> m_source;
    std::map<UUID, int> m_connections;
    int m_lockDescriptor = -1;
    bool m_closed = false;
};

}  // namespace brisel
