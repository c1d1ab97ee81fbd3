#pragma once
// A user-mode network driven by a test: frames go in on the network's queue, what the network
// delivers is kept, and time is a virtual dispatch clock the test moves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hypervisor/network/NetworkFrame.h"
#include "hypervisor/network/UserNetwork.h"
#include "hypervisor/network/tests/TestFrames.h"
#include "platform/dispatch/VirtualClock.h"

namespace korvane::test {

class NetworkHarness {
public:
    explicit NetworkHarness(UserNetwork::Settings settings = {}) {
        settings.runsTimer = false;
        network = UserNetwork::create({guestMAC[0], guestMAC[1], guestMAC[2], guestMAC[3], guestMAC[4], guestMAC[5]},
                                      settings);
        network->setDeliver([this](NetworkFrame frame) {
            std::lock_guard guard(m_lock);
            m_frames.push_back(std::move(frame));
        });
        network->setFlush([this] {
            std::lock_guard guard(m_lock);
            ++flushes;
        });
    }
    ~NetworkHarness() {
        network->stop();
        network->queue().sync([] {});
    }

    void send(const Bytes& frame, bool offload = false) {
        network->queue().sync([&] { network->handleFrame(frame, offload); });
    }
    // Moves the clock and runs one housekeeping pass.
    void advance(std::chrono::milliseconds by) {
        m_clock->advance(by);
        network->queue().sync([&] { network->housekeep(); });
    }
    // Frames delivered so far, taken out.
    std::vector<NetworkFrame> take() {
        network->queue().sync([] {});
        std::lock_guard guard(m_lock);
        return std::exchange(m_frames, {});
    }
    // Waits (for host sockets) until a frame matching the predicate arrives; returns it.
    std::optional<NetworkFrame> waitFor(const std::function<bool(const Bytes&)>& matches,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            network->queue().sync([] {});
            {
                std::lock_guard guard(m_lock);
                for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
                    if (matches(it->bytes)) {
                        NetworkFrame frame = std::move(*it);
                        m_frames.erase(m_frames.begin(), it + 1);
                        return frame;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

    std::shared_ptr<UserNetwork> network;
    int flushes = 0;

private:
    std::mutex m_lock;
    std::vector<NetworkFrame> m_frames;
    std::shared_ptr<dispatch::VirtualClock> m_clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock m_installed{m_clock};
};

inline bool isTCP(const Bytes& f) { return f.size() >= 54 && readUInt16BE(f, 12) == 0x0800 && f[23] == 6; }
inline bool isUDP(const Bytes& f) { return f.size() >= 42 && readUInt16BE(f, 12) == 0x0800 && f[23] == 17; }
inline uint8_t tcpFlags(const Bytes& f) { return f[47]; }
inline Bytes tcpPayloadOf(const Bytes& f) {
    size_t start = 34 + size_t(f[46] >> 4) * 4;
    return Bytes(f.begin() + long(start), f.begin() + long(14 + readUInt16BE(f, 16)));
}

// A loopback socket of the host bound to an ephemeral port.
inline int hostSocket(int type, uint32_t address, uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) ::listen(fd, 16);
    return fd;
}

}  // namespace korvane::test
