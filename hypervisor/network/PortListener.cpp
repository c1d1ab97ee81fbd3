#include "hypervisor/network/PortListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvane {

PortListener::PortListener(uint16_t hostPort, uint16_t guestPort, AcceptHandler handler)
    : m_hostPort(hostPort), m_guestPort(guestPort), m_handler(std::move(handler)),
      m_alive(std::make_shared<bool>(true)),
      m_queue("Korvane forward") {}

std::unique_ptr<PortListener> PortListener::open(uint16_t hostPort, uint16_t guestPort, AcceptHandler handler) {
    if (isPortTaken(hostPort)) return nullptr;
    auto v4 = openListener(AF_INET, hostPort);
    if (!v4) return nullptr;
    std::unique_ptr<PortListener> listener(new PortListener(hostPort, guestPort, std::move(handler)));
    listener->m_descriptors.push_back(*v4);
    if (auto v6 = openListener(AF_INET6, hostPort)) listener->m_descriptors.push_back(*v6);
    PortListener* self = listener.get();
    try {
        listener->m_queue.sync([self] {
            for (size_t i = 0; i < self->m_descriptors.size(); ++i) {
                self->m_sources.emplace_back(self->m_descriptors[i], self->m_queue);
                self->m_isPaused.push_back(false);
                self->m_sources.back().setEventHandler([self, i] { self->acceptAll(i); });
                self->m_sources.back().resume();
            }
        });
    } catch (const std::system_error&) {
        return nullptr;  // out of descriptors; the listener's release closes its sockets
    }
    return listener;
}

PortListener::~PortListener() {
    auto release = [this] {
        m_sources.clear();
        m_alive.reset();
    };
    if (m_queue.isCurrent()) {
        release();
    } else {
        m_queue.sync(release);
        // The sources' own copies of the sockets close once their cancel handlers, queued behind, have run.
        m_queue.sync([] {});
    }
    for (int fd : m_descriptors) ::close(fd);
}

uint16_t PortListener::guestPort() const {
    std::lock_guard guard(m_lock);
    return m_guestPort;
}

void PortListener::setGuestPort(uint16_t guestPort) {
    std::lock_guard guard(m_lock);
    m_guestPort = guestPort;
}

bool PortListener::isPortTaken(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        taken = true;
    } else if (errno != EINPROGRESS) {
        taken = false;
    } else {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0) {
            taken = true;  // timed out: something holds the port without answering
        } else {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            taken = error == 0 || error == ETIMEDOUT;
        }
    }
    ::close(fd);
    return taken;
}

std::optional<int> PortListener::openListener(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void PortListener::acceptAll(size_t index) {
    for (;;) {
        int fd = ::accept4(m_descriptors[index], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: pause for a second instead of spinning on the pending connection.
                if (m_isPaused[index]) return;
                m_isPaused[index] = true;
                m_sources[index].suspend();
                std::weak_ptr<bool> alive = m_alive;
                m_queue.asyncAfter(std::chrono::seconds(1), [this, alive, index] {
                    if (alive.expired()) return;  // the listener went meanwhile
                    m_isPaused[index] = false;
                    m_sources[index].resume();
                });
            }
            return;
        }
        m_handler(fd, guestPort());
    }
}

}  // namespace korvane
