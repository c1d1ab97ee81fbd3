#include "hypervisor/network/SandboxNetwork.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "hypervisor/network/Bytes.h"
#include "hypervisor/network/PortListener.h"
#include "hypervisor/network/UserNetwork.h"

namespace korvane {

namespace {

struct Prefix {
    uint32_t address;
    int length;
};

constexpr Prefix specialPurpose[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
    {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6336400, 24},
    {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
};

}  // namespace

bool SandboxNetwork::isSpecialPurpose(uint32_t address) {
    return std::any_of(std::begin(specialPurpose), std::end(specialPurpose), [address](const Prefix& p) {
        uint32_t mask = p.length == 0 ? 0 : ~uint32_t(0) << (32 - p.length);
        return (address & mask) == (p.address & mask);
    });
}

std::shared_ptr<SandboxNetwork> SandboxNetwork::create(std::array<uint8_t, 6> mac, bool internet, Refused refused) {
    std::shared_ptr<SandboxNetwork> sandbox(new SandboxNetwork());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category());
    int size = 4194304;
    for (int fd : pair) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    sandbox->m_guestDescriptor = pair[0];
    sandbox->m_socket = pair[1];
    sandbox->m_buffer.assign(65536, 0);

    auto network = UserNetwork::create(mac);
    network->setRefuses([internet](uint32_t address) { return !internet || isSpecialPurpose(address); });
    network->setAnswersDNS(internet);
    network->setRefused([refused](uint32_t address, uint16_t port, uint8_t protocol) {
        if (refused) refused(ipv4String(address), port, protocol == 6 ? "tcp" : protocol == 17 ? "udp" : "icmp");
    });
    std::weak_ptr<SandboxNetwork> weak = sandbox;
    network->setDeliver([weak](NetworkFrame frame) {
        if (auto self = weak.lock()) self->deliver(frame.bytes);
    });
    network->setHasRoom([weak] {
        auto self = weak.lock();
        if (!self) return true;
        std::lock_guard guard(self->m_lock);
        return !self->m_isFull;
    });
    sandbox->m_network = network;

    SandboxNetwork* raw = sandbox.get();
    sandbox->m_queue.sync([raw, weak] {
        raw->m_readSource.emplace(raw->m_socket, raw->m_queue);
        raw->m_writeSource.emplace(raw->m_socket, raw->m_queue);
        raw->m_readSource->setEventHandler([weak] {
            if (auto self = weak.lock()) self->readFrames();
        });
        raw->m_writeSource->setEventHandler([weak] {
            auto self = weak.lock();
            if (!self || !self->m_isWriteArmed) return;
            // Writable again: let the user-mode network send what it held back.
            self->m_writeSource->suspend();
            self->m_isWriteArmed = false;
            {
                std::lock_guard guard(self->m_lock);
                self->m_isFull = false;
            }
            self->m_network->roomAvailable();
        });
        raw->m_readSource->resume();
    });
    return sandbox;
}

SandboxNetwork::~SandboxNetwork() { stop(); }

void SandboxNetwork::deliver(const std::vector<uint8_t>& frame) {
    // Under the lock, so a stop cannot close the socket while a frame is on its way to it.
    std::lock_guard guard(m_lock);
    if (m_isStopped || m_socket < 0) return;
    if (::send(m_socket, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return;
    if (m_isFull) return;
    m_isFull = true;
    std::weak_ptr<SandboxNetwork> weak = weak_from_this();
    m_queue.async([weak] {
        if (auto self = weak.lock()) self->armWriteSource();
    });
}

void SandboxNetwork::armWriteSource() {
    {
        std::lock_guard guard(m_lock);
        if (m_isStopped) return;
    }
    if (m_isWriteArmed || !m_writeSource) return;
    m_isWriteArmed = true;
    m_writeSource->resume();
}

void SandboxNetwork::readFrames() {
    for (;;) {
        ssize_t n = ::recv(m_socket, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (n < 1) return;
        m_network->send(std::vector<uint8_t>(m_buffer.begin(), m_buffer.begin() + n), 0, false);
    }
}

std::vector<PortForward> SandboxNetwork::setForwards(const std::vector<PortForward>& forwards) {
    std::vector<std::unique_ptr<PortListener>> released;  // closed after the lock is let go
    std::lock_guard guard(m_lock);
    if (m_isStopped) return forwards;
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        bool wanted = std::any_of(forwards.begin(), forwards.end(),
                                  [&](const PortForward& f) { return f.hostPort == (*it)->hostPort(); });
        if (wanted) {
            ++it;
        } else {
            released.push_back(std::move(*it));
            it = m_listeners.erase(it);
        }
    }
    std::vector<PortForward> failed;
    std::weak_ptr<SandboxNetwork> weak = weak_from_this();
    for (const PortForward& forward : forwards) {
        auto existing = std::find_if(m_listeners.begin(), m_listeners.end(),
                                     [&](const auto& l) { return l->hostPort() == forward.hostPort; });
        if (existing != m_listeners.end()) {
            (*existing)->setGuestPort(forward.guestPort);
            continue;
        }
        auto listener = PortListener::open(forward.hostPort, forward.guestPort, [weak](int fd, uint16_t guestPort) {
            auto self = weak.lock();
            bool stopped = true;
            if (self) {
                std::lock_guard guard(self->m_lock);
                stopped = self->m_isStopped;
            }
            if (stopped) {
                ::close(fd);
                return;
            }
            self->m_network->acceptForwarded(fd, guestPort);
        });
        if (listener) {
            m_listeners.push_back(std::move(listener));
        } else {
            failed.push_back(forward);
        }
    }
    return failed;
}

void SandboxNetwork::stop() {
    std::vector<std::unique_ptr<PortListener>> listeners;
    {
        std::lock_guard guard(m_lock);
        bool wasStopped = m_isStopped;
        m_isStopped = true;
        listeners = std::move(m_listeners);
        m_listeners.clear();
        if (wasStopped) return;
    }
    listeners.clear();
    m_network->stop();
    auto teardown = [this] {
        m_readSource.reset();
        m_writeSource.reset();
        std::lock_guard guard(m_lock);
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
    };
    if (m_queue.isCurrent()) {
        teardown();
    } else {
        m_queue.sync(teardown);
        // The sources' own copies of the socket close once their cancel handlers, queued behind, have run.
        m_queue.sync([] {});
    }
}

}  // namespace korvane
