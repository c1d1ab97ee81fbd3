#include "machine/containers/engine/PublishedPort.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/ContainerAgent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisel::containers {

namespace {

bool sendAll(int descriptor, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(descriptor, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= size_t(sent);
    }
    return true;
}

// One direction of a relay: reads until the end, then ends the other side's writing.
void pump(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !sendAll(to, buffer, size_t(got))) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}

std::string endpointText(const std::string& address, int port) {
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

void relayBothWays(int first, int second) {
    std::thread back([first, second] { pump(second, first); });
    pump(first, second);
    back.join();
}

std::vector<std::string> PublishedPort::hostAddresses(const std::string& hostIP) {
    if (hostIP.empty() || hostIP == "127.0.0.1" || hostIP == "localhost") return {"127.0.0.1", "::1"};
    if (hostIP == "0.0.0.0") return {"0.0.0.0", "::"};
    return {hostIP};
}

int PublishedPort::openSocket(const std::string& address, int port, bool udp) {
    bool v6 = address.find(':') != std::string::npos;
    int descriptor = ::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (descriptor < 0) throw ContainerError(500, "A socket for the published port couldn't be made.");
    int one = 1;
    // Linux lets UDP sockets with address reuse share a port, so a taken UDP port would seem free;
    // only TCP listeners reuse addresses (to rebind past TIME_WAIT).
    if (!udp) ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (udp) {
        int size = 65535;
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (v6) ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage storage = {};
    socklen_t length;
    bool converted;
    if (v6) {
        auto* address6 = reinterpret_cast<sockaddr_in6*>(&storage);
        address6->sin6_family = AF_INET6;
        address6->sin6_port = htons(uint16_t(port));
        converted = ::inet_pton(AF_INET6, address.c_str(), &address6->sin6_addr) == 1;
        length = sizeof *address6;
    } else {
        auto* address4 = reinterpret_cast<sockaddr_in*>(&storage);
        address4->sin_family = AF_INET;
        address4->sin_port = htons(uint16_t(port));
        converted = ::inet_pton(AF_INET, address.c_str(), &address4->sin_addr) == 1;
        length = sizeof *address4;
    }
    if (!converted) {
        ::close(descriptor);
        throw ContainerError(500, "Bind for " + endpointText(address, port) + " failed: the address isn't an IP address");
    }
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&storage), length) == 0 && (udp || ::listen(descriptor, 128) == 0))
        return descriptor;
    int error = errno;
    ::close(descriptor);
    if (v6 && error == EADDRNOTAVAIL) throw ContainerError(500, "IPv6 isn't available for " + address);
    if (error == EACCES && port <= 1023)
        throw ContainerError(500, "Bind for " + endpointText(address, port) +
                                      " failed: permission denied: macOS lets only root listen on " + address +
                                      " below port 1024. Publish a port from 1024 up, or 0.0.0.0:" + std::to_string(port) +
                                      ", which other computers on the network can reach too.");
    throw ContainerError(500, "Bind for " + endpointText(address, port) + " failed: port is already allocated (" +
                                  std::strerror(error) + ")");
}

PublishedPort::PublishedPort(bool udp, std::shared_ptr<const ContainerAgent> agent, int containerPort, Target target)
    : m_udp(udp), m_agent(std::move(agent)), m_containerPort(containerPort), m_target(std::move(target)) {}

PublishedPort::~PublishedPort() = default;

std::shared_ptr<PublishedPort> PublishedPort::open(const std::string& hostIP, int port, bool udp,
                                                   std::shared_ptr<const ContainerAgent> agent, int containerPort, Target target) {
    std::shared_ptr<PublishedPort> published(new PublishedPort(udp, std::move(agent), containerPort, std::move(target)));
    published->m_port = port;
    try {
        for (const auto& address : hostAddresses(hostIP)) {
            int descriptor = openSocket(address, published->m_port, udp);
            published->m_descriptors.push_back(descriptor);
            if (published->m_port == 0) {
                sockaddr_storage bound = {};
                socklen_t length = sizeof bound;
                ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length);
                published->m_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            }
        }
    } catch (const ContainerError&) {
        for (int descriptor : published->m_descriptors) ::close(descriptor);
        throw;
    }
    published->start();
    return published;
}

void PublishedPort::start() {
    auto self = shared_from_this();
    for (int descriptor : m_descriptors) {
        if (m_udp) {
            timeval timeout = {0, 100000};
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            {
                std::lock_guard guard(m_lock);
                ++m_udpLoops;
            }
            std::thread([self, descriptor] { self->datagramLoop(descriptor); }).detach();
        } else {
            std::thread([self, descriptor] { self->acceptLoop(descriptor); }).detach();
        }
    }
}

void PublishedPort::acceptLoop(int descriptor) {
    for (;;) {
        int connection = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            int error = errno;
            {
                std::lock_guard guard(m_lock);
                if (m_closed) break;
            }
            if (error != EINTR && error != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::thread([self = shared_from_this(), connection] { self->relayConnection(connection); }).detach();
    }
    ::close(descriptor);
}

void PublishedPort::relayConnection(int connection) {
    auto address = m_target ? m_target() : std::nullopt;
    int stream = -1;
    if (address) {
        try {
            stream = m_agent->proxy(m_containerPort, *address);
        } catch (const ContainerError&) {
            stream = -1;
        }
    }
    if (stream < 0) {
        ::close(connection);
        return;
    }
    {
        std::lock_guard guard(m_lock);
        if (m_closed) {
            m_agent->release(stream);
            ::close(connection);
            return;
        }
        m_relays.insert(stream);
    }
    relayBothWays(connection, stream);
    {
        // Out of the set before it is closed, so that a close never shuts down a reused number.
        std::lock_guard guard(m_lock);
        m_relays.erase(stream);
    }
    m_agent->release(stream);
    ::close(connection);
}

void PublishedPort::datagramLoop(int descriptor) {
    struct Peer {
        int stream;
        std::mutex lock;
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        std::thread replies;
    };
    std::map<std::string, std::shared_ptr<Peer>> peers;
    auto drop = [&](std::map<std::string, std::shared_ptr<Peer>>::iterator found) {
        ::shutdown(found->second->stream, SHUT_RDWR);
        found->second->replies.join();
        m_agent->release(found->second->stream);
        peers.erase(found);
    };
    auto lastSweep = std::chrono::steady_clock::now();
    std::vector<char> buffer(65536);
    for (;;) {
        {
            std::lock_guard guard(m_lock);
            if (m_closed) break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now - lastSweep > std::chrono::seconds(5)) {
            lastSweep = now;
            for (auto peer = peers.begin(); peer != peers.end();) {
                bool idle;
                {
                    std::lock_guard guard(peer->second->lock);
                    idle = now - peer->second->last > std::chrono::seconds(90);
                }
                if (idle) {
                    auto next = std::next(peer);
                    drop(peer);
                    peer = next;
                } else {
                    ++peer;
                }
            }
        }
        sockaddr_storage source = {};
        socklen_t sourceLength = sizeof source;
        ssize_t got = ::recvfrom(descriptor, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        std::string key(reinterpret_cast<const char*>(&source), std::min<size_t>(sourceLength, 128));
        auto found = peers.find(key);
        if (found == peers.end()) {
            if (peers.size() >= 256) {
                auto oldest = peers.end();
                std::chrono::steady_clock::time_point oldestTime;
                for (auto peer = peers.begin(); peer != peers.end(); ++peer) {
                    std::lock_guard guard(peer->second->lock);
                    if (oldest == peers.end() || peer->second->last < oldestTime) {
                        oldest = peer;
                        oldestTime = peer->second->last;
                    }
                }
                drop(oldest);
            }
            auto address = m_target ? m_target() : std::nullopt;
            if (!address) continue;
            int stream;
            try {
                stream = m_agent->relayUDP(m_containerPort, *address);
            } catch (const ContainerError&) {
                continue;
            }
            auto peer = std::make_shared<Peer>();
            peer->stream = stream;
            // Replies: frames of a 2-byte length and a datagram, each sent back to this client.
            peer->replies = std::thread([peer, descriptor, source, sourceLength] {
                std::string pending;
                char piece[65536];
                for (;;) {
                    ssize_t read = ::recv(peer->stream, piece, sizeof piece, 0);
                    if (read < 0 && errno == EINTR) continue;
                    if (read <= 0) return;
                    {
                        std::lock_guard guard(peer->lock);
                        peer->last = std::chrono::steady_clock::now();
                    }
                    pending.append(piece, size_t(read));
                    while (pending.size() >= 2) {
                        size_t length = size_t(uint8_t(pending[0])) << 8 | uint8_t(pending[1]);
                        if (pending.size() < 2 + length) break;
                        (void)::sendto(descriptor, pending.data() + 2, length, MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&source), sourceLength);
                        pending.erase(0, 2 + length);
                    }
                }
            });
            found = peers.emplace(key, peer).first;
        }
        {
            std::lock_guard guard(found->second->lock);
            found->second->last = std::chrono::steady_clock::now();
        }
        std::string frame = {char((got >> 8) & 0xff), char(got & 0xff)};
        frame.append(buffer.data(), size_t(got));
        if (!sendAll(found->second->stream, frame.data(), frame.size())) drop(found);
    }
    while (!peers.empty()) drop(peers.begin());
    ::close(descriptor);
    std::lock_guard guard(m_lock);
    --m_udpLoops;
    m_loopsEnded.notify_all();
}

bool PublishedPort::close() {
    std::set<int> relays;
    {
        std::lock_guard guard(m_lock);
        if (m_closed) return false;
        m_closed = true;
        // On Linux a shut-down listening socket wakes the accept waiting on it; the accept loop then
        // sees the port closed and closes the descriptor itself.
        if (!m_udp)
            for (int descriptor : m_descriptors) ::shutdown(descriptor, SHUT_RDWR);
        relays.swap(m_relays);
    }
    for (int stream : relays) ::shutdown(stream, SHUT_RDWR);
    return true;
}

void PublishedPort::closeAll(const std::vector<std::shared_ptr<PublishedPort>>& ports) {
    for (const auto& port : ports) {
        if (!port->close() || !port->m_udp) continue;
        std::unique_lock guard(port->m_lock);
        port->m_loopsEnded.wait(guard, [&] { return port->m_udpLoops == 0; });
    }
}

}  // namespace brisel::containers
