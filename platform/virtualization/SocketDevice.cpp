#include "platform/virtualization/SocketDevice.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FoundationError.h"
#include "foundation/PrivateFolder.h"
#include "platform/dispatch/ReadSource.h"

namespace virtualization {

namespace {

bool fillAddress(sockaddr_un& address, const std::filesystem::path& path) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool isOwnUser(int descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

}  // namespace

SocketConnection::SocketConnection(int descriptor, uint32_t sourcePort, uint32_t destinationPort)
    : m_descriptor(descriptor), m_sourcePort(sourcePort), m_destinationPort(destinationPort) {}

SocketConnection::~SocketConnection() { close(); }

void SocketConnection::close() {
    if (m_descriptor >= 0) ::close(m_descriptor);
    m_descriptor = -1;
}

struct SocketDevice::Listener {
    int descriptor = -1;
    std::filesystem::path path;
    std::optional<dispatch::ReadSource> source;
    ~Listener() {
        // The cancel handler closes the descriptor once no accept runs any more.
        if (source) source->cancel();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

std::shared_ptr<SocketDevice> SocketDevice::make(std::filesystem::path runtimeFolder) {
    return std::shared_ptr<SocketDevice>(new SocketDevice(std::move(runtimeFolder)));
}

SocketDevice::SocketDevice(std::filesystem::path runtimeFolder) : m_runtimeFolder(std::move(runtimeFolder)) {}

SocketDevice::~SocketDevice() {
    std::lock_guard guard(m_lock);
    m_listeners.clear();
}

std::filesystem::path SocketDevice::hostPortPath(const std::filesystem::path& runtimeFolder, uint32_t port) {
    return runtimeFolder / "vsock" / ("host-" + std::to_string(port) + ".sock");
}

std::filesystem::path SocketDevice::guestPortPath(const std::filesystem::path& runtimeFolder, uint32_t port) {
    return runtimeFolder / "vsock" / ("guest-" + std::to_string(port) + ".sock");
}

std::filesystem::path SocketDevice::folder() const {
    std::filesystem::path folder = m_runtimeFolder / "vsock";
    brisel::preparePrivateDirectory(folder);
    return folder;
}

void SocketDevice::setListener(uint32_t port, ShouldAccept shouldAccept, dispatch::Queue queue) {
    folder();
    auto listener = std::make_shared<Listener>();
    listener->path = hostPortPath(m_runtimeFolder, port);
    sockaddr_un address;
    if (!fillAddress(address, listener->path))
        throw brisel::FoundationError("The socket path " + brisel::curlyQuoted(listener->path.string()) + " is too long.");
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) throw brisel::FoundationError::system("make a socket for port " + std::to_string(port), errno);
    std::error_code ignored;
    std::filesystem::remove(listener->path, ignored);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(descriptor, 64) != 0) {
        int code = errno;
        ::close(descriptor);
        throw brisel::FoundationError::system("listen on", listener->path, code);
    }
    ::chmod(listener->path.c_str(), 0600);
    listener->descriptor = descriptor;
    listener->source.emplace(descriptor, dispatch::Queue("vsock " + std::to_string(port)));
    std::weak_ptr<SocketDevice> weak = weak_from_this();
    listener->source->setEventHandler([descriptor, port, weak, shouldAccept, queue] {
        for (;;) {
            int accepted = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) return;
            if (!isOwnUser(accepted)) {
                ::close(accepted);
                continue;
            }
            auto self = weak.lock();
            uint32_t source = 0;
            if (self) {
                std::lock_guard guard(self->m_lock);
                source = self->m_nextSourcePort++;
            }
            auto connection = std::make_shared<SocketConnection>(accepted, source, port);
            queue.async([shouldAccept, connection] {
                if (!shouldAccept || !shouldAccept(connection)) connection->close();
            });
        }
    });
    listener->source->setCancelHandler([descriptor] { ::close(descriptor); });
    listener->source->resume();
    std::lock_guard guard(m_lock);
    m_listeners[port] = listener;
}

void SocketDevice::removeListener(uint32_t port) {
    std::shared_ptr<Listener> gone;
    std::lock_guard guard(m_lock);
    auto found = m_listeners.find(port);
    if (found == m_listeners.end()) return;
    gone = std::move(found->second);
    m_listeners.erase(found);
}

bool SocketDevice::hasListener(uint32_t port) const {
    std::lock_guard guard(m_lock);
    return m_listeners.count(port) != 0;
}

void SocketDevice::connect(uint32_t port, ConnectCompletion completion, dispatch::Queue queue) {
    std::filesystem::path path = guestPortPath(m_runtimeFolder, port);
    uint32_t source;
    {
        std::lock_guard guard(m_lock);
        source = m_nextSourcePort++;
    }
    dispatch::global().async([path, port, source, completion = std::move(completion), queue] {
        auto answer = [&](std::shared_ptr<SocketConnection> connection, std::optional<std::string> error) {
            queue.async([completion, connection, error] { completion(connection, error); });
        };
        sockaddr_un address;
        if (!fillAddress(address, path)) return answer(nullptr, "The guest port's socket path is too long.");
        int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) return answer(nullptr, std::string("No socket: ") + std::strerror(errno) + ".");
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            int code = errno;
            ::close(descriptor);
            return answer(nullptr, "The guest doesn't listen on port " + std::to_string(port) + " (" +
                                       std::strerror(code) + ").");
        }
        if (!isOwnUser(descriptor)) {
            ::close(descriptor);
            return answer(nullptr, "The guest port " + std::to_string(port) + " belongs to another user.");
        }
        answer(std::make_shared<SocketConnection>(descriptor, source, port), std::nullopt);
    });
}

}  // namespace virtualization
