#include "machine/devices/SocketForwards.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "machine/devices/ByteSplice.h"
#include "machine/devices/DeviceLog.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {

namespace {

bool fillAddress(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connectUnix(const std::string& path) {
    sockaddr_un address;
    if (!fillAddress(address, path)) return -1;
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace

// What keeps one forward open: the host's listening socket (toward the guest) or the device's
// listener on the port (toward the host).
struct SocketForwards::Relay {
    std::shared_ptr<virtualization::SocketDevice> device;
    SocketForward forward;
    std::optional<dispatch::ReadSource> source;
    bool isOnDevice = false;
    ~Relay() {
        if (source) {
            source->cancel();
            ::unlink(forward.path.c_str());
        } else if (isOnDevice) {
            device->removeListener(forward.port);
        }
    }
};

std::shared_ptr<SocketForwards> SocketForwards::make(std::shared_ptr<virtualization::SocketDevice> device) {
    return std::shared_ptr<SocketForwards>(new SocketForwards(std::move(device)));
}

SocketForwards::SocketForwards(std::shared_ptr<virtualization::SocketDevice> device) : m_device(std::move(device)) {}

SocketForwards::~SocketForwards() {
    std::vector<std::pair<SocketForward, std::shared_ptr<Relay>>> relays;
    std::vector<std::shared_ptr<ByteSplice>> connections;
    {
        std::lock_guard guard(m_lock);
        relays.swap(m_relays);
        connections.swap(m_connections);
    }
    for (auto& connection : connections) connection->cancel();
}

std::vector<std::pair<SocketForward, std::string>> SocketForwards::apply(const std::vector<SocketForward>& forwards) {
    std::vector<SocketForward> stale;
    {
        std::lock_guard guard(m_lock);
        for (auto& [forward, relay] : m_relays) {
            if (std::find(forwards.begin(), forwards.end(), forward) == forwards.end()) stale.push_back(forward);
        }
    }
    for (auto& forward : stale) close(forward);
    std::vector<std::pair<SocketForward, std::string>> failed;
    for (const auto& forward : forwards) {
        bool isOpen;
        {
            std::lock_guard guard(m_lock);
            isOpen = std::any_of(m_relays.begin(), m_relays.end(), [&](auto& entry) { return entry.first == forward; });
        }
        if (isOpen) continue;
        if (auto problem = open(forward)) failed.emplace_back(forward, *problem);
    }
    return failed;
}

std::vector<SocketForward> SocketForwards::active() const {
    std::lock_guard guard(m_lock);
    std::vector<SocketForward> list;
    for (auto& [forward, relay] : m_relays) list.push_back(forward);
    return list;
}

size_t SocketForwards::connectionCount() const {
    std::lock_guard guard(m_lock);
    return size_t(std::count_if(m_connections.begin(), m_connections.end(), [](auto& c) { return !c->isFinished(); }));
}

void SocketForwards::close(const SocketForward& forward) {
    std::shared_ptr<Relay> gone;
    std::lock_guard guard(m_lock);
    auto found = std::find_if(m_relays.begin(), m_relays.end(), [&](auto& entry) { return entry.first == forward; });
    if (found == m_relays.end()) return;
    gone = std::move(found->second);
    m_relays.erase(found);
}

void SocketForwards::join(int host, int guest) {
    std::lock_guard guard(m_lock);
    std::erase_if(m_connections, [](auto& connection) { return connection->isFinished(); });
    m_connections.push_back(ByteSplice::start(host, guest));
}

std::optional<std::string> SocketForwards::open(const SocketForward& forward) {
    if (auto problem = SocketForward::problem(forward)) return problem;
    auto relay = std::make_shared<Relay>();
    relay->device = m_device;
    relay->forward = forward;
    std::weak_ptr<SocketForwards> weak = weak_from_this();
    if (!forward.toVM) {
        std::string path = forward.path;
        try {
            m_device->setListener(forward.port, [weak, path](std::shared_ptr<virtualization::SocketConnection> connection) {
                auto self = weak.lock();
                if (!self) return false;
                int host = connectUnix(path);
                if (host < 0) {
                    deviceLog("Socket forward: nothing listens at " + path + " for the guest");
                    return false;
                }
                int guest = ::dup(connection->fileDescriptor());
                if (guest < 0) {
                    ::close(host);
                    return false;
                }
                connection->close();
                self->join(host, guest);
                return true;
            }, dispatch::global());
            relay->isOnDevice = true;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    } else {
        sockaddr_un address;
        if (!fillAddress(address, forward.path)) return "The socket path is too long.";
        // A socket left by an earlier run is replaced; any other file at the path is kept.
        struct stat info {};
        if (::lstat(forward.path.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode)) return "Something other than a socket is at " + forward.path + ".";
            if (int probe = connectUnix(forward.path); probe >= 0) {
                ::close(probe);
                return "Another program listens at " + forward.path + ".";
            }
            ::unlink(forward.path.c_str());
        }
        int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0) return std::string("No socket: ") + std::strerror(errno) + ".";
        mode_t previous = ::umask(077);
        int bound = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::umask(previous);
        if (bound != 0 || ::listen(descriptor, 64) != 0) {
            std::string text = "Can't listen at " + forward.path + ": " + std::strerror(errno) + ".";
            ::close(descriptor);
            return text;
        }
        relay->source.emplace(descriptor, dispatch::Queue("socket forward"));
        auto device = m_device;
        uint32_t port = forward.port;
        relay->source->setEventHandler([descriptor, weak, device, port] {
            for (;;) {
                int accepted = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) return;
                ucred peer{};
                socklen_t size = sizeof peer;
                if (::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
                    ::close(accepted);
                    continue;
                }
                device->connect(port, [weak, accepted](std::shared_ptr<virtualization::SocketConnection> connection,
                                                       std::optional<std::string> error) {
                    auto self = weak.lock();
                    int guest = connection ? ::dup(connection->fileDescriptor()) : -1;
                    if (!self || guest < 0) {
                        if (error) deviceLog("Socket forward: " + *error);
                        ::close(accepted);
                        if (guest >= 0) ::close(guest);
                        return;
                    }
                    self->join(accepted, guest);
                }, dispatch::global());
            }
        });
        relay->source->setCancelHandler([descriptor] { ::close(descriptor); });
        relay->source->resume();
    }
    std::lock_guard guard(m_lock);
    m_relays.emplace_back(forward, relay);
    return std::nullopt;
}

}  // namespace brisel
