#include "machine/devices/PortForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hypervisor/network/PortListener.h"
#include "machine/devices/ByteSplice.h"
#include "machine/devices/DeviceLog.h"
#include "platform/dispatch/Queue.h"

namespace brisel {

namespace {

// A connection to the guest, or -1; waits at most a few seconds for a guest that doesn't answer.
int connectToGuest(const std::string& address, uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return -1;
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) return -1;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS) {
            ::close(descriptor);
            return -1;
        }
        pollfd pending{descriptor, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&pending, 1, 5000) != 1 || ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
            error != 0) {
            ::close(descriptor);
            return -1;
        }
    }
    return descriptor;
}

}  // namespace

std::shared_ptr<PortForwarder> PortForwarder::make(std::string macAddress, AddressFinder findAddress) {
    return std::shared_ptr<PortForwarder>(new PortForwarder(std::move(macAddress), std::move(findAddress)));
}

PortForwarder::PortForwarder(std::string macAddress, AddressFinder findAddress)
    : m_mac(normalizedMACAddress(macAddress)), m_findAddress(std::move(findAddress)) {
    if (!m_findAddress) m_findAddress = [](const std::optional<MACAddress>& mac) { return leasedAddressText(mac); };
}

PortForwarder::~PortForwarder() { stop(); }

std::vector<korvane::PortForward> PortForwarder::apply(const std::vector<korvane::PortForward>& forwards) {
    std::vector<korvane::PortForward> failed;
    std::map<uint16_t, std::unique_ptr<korvane::PortListener>> gone;
    std::lock_guard guard(m_lock);
    if (m_isStopped) return forwards;
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        bool wanted = std::any_of(forwards.begin(), forwards.end(), [&](auto& f) { return f.hostPort == it->first; });
        if (wanted) {
            ++it;
        } else {
            gone.insert(std::move(*it));
            it = m_listeners.erase(it);
        }
    }
    std::weak_ptr<PortForwarder> weak = weak_from_this();
    for (const auto& forward : forwards) {
        if (auto found = m_listeners.find(forward.hostPort); found != m_listeners.end()) {
            found->second->setGuestPort(forward.guestPort);
            continue;
        }
        auto listener = korvane::PortListener::open(forward.hostPort, forward.guestPort, [weak](int descriptor, uint16_t guestPort) {
            if (auto self = weak.lock()) self->forward(descriptor, guestPort);
            else ::close(descriptor);
        });
        if (listener) m_listeners[forward.hostPort] = std::move(listener);
        else failed.push_back(forward);
    }
    return failed;
}

std::vector<korvane::PortForward> PortForwarder::forwards() const {
    std::lock_guard guard(m_lock);
    std::vector<korvane::PortForward> list;
    for (const auto& [port, listener] : m_listeners) list.push_back({port, listener->guestPort()});
    return list;
}

void PortForwarder::forward(int descriptor, uint16_t guestPort) {
    // Connecting may wait for the guest: never on the listener's queue.
    dispatch::global().async([weak = weak_from_this(), descriptor, guestPort] {
        auto self = weak.lock();
        if (!self) {
            ::close(descriptor);
            return;
        }
        auto address = self->m_findAddress(self->m_mac);
        int guest = address ? connectToGuest(*address, guestPort) : -1;
        if (guest < 0) {
            ::close(descriptor);
            return;
        }
        std::lock_guard guard(self->m_lock);
        if (self->m_isStopped) {
            ::close(descriptor);
            ::close(guest);
            return;
        }
        std::erase_if(self->m_splices, [](auto& splice) { return splice->isFinished(); });
        self->m_splices.push_back(ByteSplice::start(descriptor, guest));
    });
}

void PortForwarder::stop() {
    std::map<uint16_t, std::unique_ptr<korvane::PortListener>> listeners;
    std::vector<std::shared_ptr<ByteSplice>> splices;
    {
        std::lock_guard guard(m_lock);
        m_isStopped = true;
        listeners.swap(m_listeners);
        splices.swap(m_splices);
    }
    for (auto& splice : splices) splice->cancel();
}

}  // namespace brisel
