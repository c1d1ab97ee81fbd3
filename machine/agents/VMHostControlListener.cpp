#include "machine/agents/VMHostControlListener.h"

#include "machine/agents/AgentLineReader.h"
#include "machine/agents/VMControlServer.h"
#include "machine/agents/wire/ConnectionWriter.h"
#include "machine/agents/wire/JSONRPC.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Thread.h"
#include "shared/control/ControlSocket.h"
#include "shared/control/MCPRelayFailure.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace brisel {

namespace {

constexpr int backlog = 32;
constexpr int bufferBytes = 1 << 20;

void setSendTimeout(int fd) {
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Reads one connection's lines until it ends; runs on the connection's own thread.
void readLines(std::weak_ptr<VMHostControlListener> weakListener, std::weak_ptr<VMControlServer> weakServer,
               std::function<bool(const UUID&)> listed, std::function<void(const UUID&)> dropped, int fd, UUID client,
               std::shared_ptr<ConnectionWriter> writer) {
    AgentLineReader reader;
    reader.line = [&](const std::string& line) {
        std::optional<std::string> answer;
        dispatch::main().sync([&] {
            auto listener = weakListener.lock();
            auto server = weakServer.lock();
            if (listener && server && listed(client)) {
                answer = server->handleLine(line, client, CallerStanding::allowed(), VMControlServer::Origin::mac);
            }
        });
        return !answer || writer->write(*answer);
    };
    reader.run(fd);
    dispatch::main().sync([&] {
        if (weakListener.lock() && listed(client)) dropped(client);
    });
    writer->markClosed();
    ::close(fd);
}

}  // namespace

std::shared_ptr<VMHostControlListener> VMHostControlListener::start(std::shared_ptr<VMControlServer> server,
                                                                    const UUID& identity) {
    return start(std::move(server), identity, MachineLink::controlDirectory());
}

VMHostControlListener::VMHostControlListener(std::shared_ptr<VMControlServer> server, std::filesystem::path path)
    : m_server(std::move(server)), m_path(std::move(path)) {}

std::shared_ptr<VMHostControlListener> VMHostControlListener::start(std::shared_ptr<VMControlServer> server,
                                                                    const UUID& identity,
                                                                    const std::filesystem::path& folder) {
    std::shared_ptr<VMHostControlListener> listener(
        new VMHostControlListener(std::move(server), MachineLink::controlSocketPath(identity, folder)));
    const auto& path = listener->m_path;
    MachineLink::ensureControlDirectory(true, folder);
    int lock = MachineLink::lockControlSocket(identity, folder);
    auto failWith = [&](const char* message) {
        ::close(lock);
        throw MCPRelayFailure(message);
    };
    sockaddr_un address{};
    if (!fillAddress(path, address)) failWith("The VM control socket path is too long.");

    struct stat existing{};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno != ENOENT) failWith("Cannot inspect the VM control socket.");
    } else {
        try {
            MachineLink::noControlSocketError(path);
        } catch (...) {
            ::close(lock);
            throw;
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) failWith("Cannot create a VM control connection.");
        setSendTimeout(probe);
        int result = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int error = result == 0 ? 0 : errno;
        ::close(probe);
        if (result == 0 || (error != ECONNREFUSED && error != ENOENT)) {
            failWith("This VM already has a host control listener.");
        }
        struct stat again{};
        // Only the very file looked at above is removed: a socket someone put there since stays.
        if (::lstat(path.c_str(), &again) != 0 || again.st_dev != existing.st_dev || again.st_ino != existing.st_ino ||
            ::unlink(path.c_str()) != 0) {
            failWith("Cannot remove the VM's stale control socket.");
        }
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) failWith("Cannot create a VM control connection.");
    setSendTimeout(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        failWith("Cannot bind the VM control socket.");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        failWith("Cannot listen for host coding agents.");
    }
    struct stat identityStatus{};
    try {
        identityStatus = MachineLink::noControlSocketError(path);
    } catch (...) {
        ::close(fd);
        ::unlink(path.c_str());
        ::close(lock);
        throw;
    }
    listener->m_device = identityStatus.st_dev;
    listener->m_inode = identityStatus.st_ino;
    listener->m_listening = fd;
    listener->m_lockDescriptor = lock;
    dispatch::ReadSource source(fd, dispatch::main(), dispatch::DescriptorUse::borrow);
    std::weak_ptr<VMHostControlListener> weak = listener;
    source.setEventHandler([weak] {
        if (auto self = weak.lock()) self->acceptPending();
    });
    source.setCancelHandler([fd] { ::close(fd); });
    listener->m_source = std::move(source);
    listener->m_source->resume();
    return listener;
}

VMHostControlListener::~VMHostControlListener() { close(); }

void VMHostControlListener::acceptPending() {
    if (!m_source) return;
    while (true) {
        int fd = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
            ::close(fd);  // another user: closed unread
            continue;
        }
        if (m_connections.size() >= connectionLimit) {
            refuse(fd);
            continue;
        }
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        setSendTimeout(fd);
        int size = bufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        UUID client = UUID::random();
        m_connections[client] = fd;
        auto writer = std::make_shared<ConnectionWriter>(fd);
        m_server->senders[client] = [writer](const std::string& line) {
            dispatch::global(dispatch::QoS::userInitiated).async([writer, line] { (void)writer->write(line); });
        };
        std::weak_ptr<VMHostControlListener> weak = weak_from_this();
        std::weak_ptr<VMControlServer> weakServer = m_server;
        auto listed = [weak](const UUID& id) {
            auto self = weak.lock();
            return self && self->m_connections.count(id) > 0;
        };
        auto dropped = [weak](const UUID& id) {
            auto self = weak.lock();
            if (!self) return;
            self->m_connections.erase(id);
            self->m_server->clientDisconnected(id);
        };
        std::thread([=] {
            dispatch::Thread::setCurrentName("Brisel MCP on this Mac");
            readLines(weak, weakServer, listed, dropped, fd, client, writer);
        }).detach();
    }
}

void VMHostControlListener::refuse(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string message = "This VM has " + std::to_string(connectionLimit) +
                          " connections from this Mac, as many as it takes: end a coding agent's session or a brisel "
                          "command that uses it, then try again.";
    auto line = jsonRPCResponse(nullptr, nullptr, JSONRPCError{-32000, message}).value_or(std::string()) + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    dispatch::main().asyncAfter(std::chrono::seconds(1), [fd] { ::close(fd); });
}

void VMHostControlListener::close() {
    if (m_closed) return;
    m_closed = true;
    if (m_source) {
        m_source->cancel();
        m_source.reset();
    }
    auto connections = std::move(m_connections);
    m_connections.clear();
    for (const auto& [client, fd] : connections) {
        m_server->clientDisconnected(client);
        ::shutdown(fd, SHUT_RDWR);  // the reading thread sees the end and closes its descriptor
    }
    struct stat now{};
    if (::lstat(m_path.c_str(), &now) == 0 && now.st_dev == m_device && now.st_ino == m_inode) ::unlink(m_path.c_str());
    if (m_lockDescriptor >= 0) {
        ::close(m_lockDescriptor);
        m_lockDescriptor = -1;
    }
}

}  // namespace brisel
