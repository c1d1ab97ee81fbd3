#pragma once
// A private user-mode network for a machine without a Korvane card: one end of a datagram socket
// pair is the machine's network attachment (one datagram per Ethernet frame), the other is joined to
// a UserNetwork. Decides how far the machine may reach and manages its port forwards.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hypervisor/network/PortForward.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/WriteSource.h"

namespace korvane {

class PortListener;
class UserNetwork;

class SandboxNetwork : public std::enable_shared_from_this<SandboxNetwork> {
public:
    // (address in dotted decimal, port, "tcp", "udp" or "icmp")
    using Refused = std::function<void(const std::string& address, uint16_t port, const std::string& protocol)>;

    // internet: reach only public addresses; without it nothing beyond the NAT (not even DNS).
    // Throws std::system_error when the socket pair cannot be made.
    static std::shared_ptr<SandboxNetwork> create(std::array<uint8_t, 6> mac, bool internet, Refused refused);
    ~SandboxNetwork();

    // The machine's end; handed out, never closed here.
    int guestDescriptor() const { return m_guestDescriptor; }
    // Returns the forwards whose host port cannot be opened.
    std::vector<PortForward> setForwards(const std::vector<PortForward>& forwards);
    void stop();

    // Whether an address lies in a special-purpose range that an internet-only sandbox may not reach.
    static bool isSpecialPurpose(uint32_t address);

private:
    SandboxNetwork() = default;
    void deliver(const std::vector<uint8_t>& frame);
    void armWriteSource();
    void readFrames();

    int m_guestDescriptor = -1;
    int m_socket = -1;
    std::shared_ptr<UserNetwork> m_network;
    dispatch::Queue m_queue{"Korvane sandbox network"};
    std::optional<dispatch::ReadSource> m_readSource;    // always resumed
    std::optional<dispatch::WriteSource> m_writeSource;  // resumed while the socket is full
    std::mutex m_lock;
    bool m_isFull = false;
    bool m_isStopped = false;
    bool m_isWriteArmed = false;
    std::vector<uint8_t> m_buffer;
    std::vector<std::unique_ptr<PortListener>> m_listeners;
};

}  // namespace korvane
