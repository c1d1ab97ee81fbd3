#pragma once
// The user-mode NAT behind a network card: toward the guest a small fixed IPv4 network (gateway
// 10.0.2.2, DNS relay 10.0.2.3, guest 10.0.2.15) with a DHCP server; toward the outside ordinary
// host sockets of this process. Every entry point only queues work on the network's serial queue,
// where all state lives.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "hypervisor/network/NetworkBackend.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

namespace korvane {

class TCPConnection;
class UDPFlow;

struct FlowKey {
    uint16_t guestPort = 0;   // for ping flows the echo identifier
    uint32_t remoteIP = 0;    // the destination as the guest wrote it
    uint16_t remotePort = 0;  // 0 for ping flows
    bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
    size_t operator()(const FlowKey& key) const {
        return std::hash<uint64_t>()(uint64_t(key.remoteIP) << 32 | uint64_t(key.guestPort) << 16 | key.remotePort);
    }
};

class UserNetwork final : public NetworkBackend, public std::enable_shared_from_this<UserNetwork> {
public:
    using MAC = std::array<uint8_t, 6>;

    static constexpr uint32_t guestAddress = 0x0A00020F;    // 10.0.2.15
    static constexpr uint32_t gatewayAddress = 0x0A000202;  // 10.0.2.2
    static constexpr uint32_t dnsAddress = 0x0A000203;      // 10.0.2.3
    static constexpr uint32_t hostLoopback = 0x7F000001;    // what 10.0.2.2 becomes
    static constexpr MAC gatewayMAC = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};

    struct Settings {
        // Where the host's name servers are listed; the first IPv4 "nameserver" line is used.
        std::string resolverFile = "/etc/resolv.conf";
        // The name server used when the file names none.
        uint32_t fallbackResolver = 0x09090909;  // 9.9.9.9
        // Whether the housekeeping timer runs by itself every 0.2 s (tests that move a virtual clock
        // run housekeep() themselves).
        bool runsTimer = true;
        // Bounds on what one guest can make this process hold.
        size_t maximumFlows = 1024;             // UDP flows, and ping flows apart
        size_t maximumConnections = 1024;       // TCP connections
        size_t maximumBufferedBytes = 256u << 20;  // bytes queued in both directions over all connections

        // Each connection and flow holds one descriptor. These caps as they fit under a process
        // limit of `descriptorLimit` open descriptors, of which descriptorReserve stay for the rest
        // of the process: unchanged when they all fit, otherwise lowered in proportion, so that a
        // guest past them is refused as at the caps rather than by a failing host.
        Settings fittedToDescriptorLimit(uint64_t descriptorLimit) const;
        static constexpr uint64_t descriptorReserve = 512;
    };

    static std::shared_ptr<UserNetwork> create(MAC guestMAC);
    static std::shared_ptr<UserNetwork> create(MAC guestMAC, Settings settings);
    ~UserNetwork() override;

    // NetworkBackend
    void setDeliver(std::function<void(NetworkFrame)> deliver) override;
    void setFlush(std::function<void()> flush) override;
    void setHasRoom(std::function<bool()> hasRoom) override;
    void setIsDrained(std::function<bool()> isDrained) override;
    void send(std::vector<uint8_t> buffer, size_t offset, bool segmentationOffload) override;
    void reset() override;
    void roomAvailable() override;
    void acceptForwarded(int descriptor, uint16_t guestPort) override;
    void stop() override;

    // Outbound policy, set by the sandbox network before the first frame (queued like the rest).
    void setRefuses(std::function<bool(uint32_t address)> refuses);
    void setRefused(std::function<void(uint32_t address, uint16_t port, uint8_t protocol)> refused);
    void setAnswersDNS(bool answersDNS);

    const dispatch::Queue& queue() const { return m_queue; }
    // One housekeeping pass (the timer's body); runs on the queue.
    void housekeep();
    // Counts for tests and figures; call on the queue.
    size_t connectionCount() const { return m_connections.size(); }
    size_t udpFlowCount() const { return m_udpFlows.size(); }
    size_t pingFlowCount() const { return m_pingFlows.size(); }

    // --- used by connections and flows, on the queue ---
    dispatch::Time now() const;
    void deliverFrame(NetworkFrame frame);
    void sendIPv4(uint8_t protocol, uint32_t source, uint32_t destination, std::span<const uint8_t> payload);
    void sendUDP(std::span<const uint8_t> payload, uint32_t source, uint16_t sourcePort, uint16_t destinationPort,
                 uint32_t destination);
    uint16_t nextIdentification() { return ++m_identification; }
    const MAC& guestMAC() const { return m_guestMAC; }
    bool cardHasRoom() { return m_hasRoom(); }
    bool cardIsDrained() { return m_isDrained(); }
    void joinWaitingRoom(const std::shared_ptr<TCPConnection>& connection);
    bool isWaitingRoomEmpty() const { return m_waitingForRoom.empty(); }
    std::vector<uint8_t>& readBuffer() { return m_readBuffer; }
    uint32_t resolverAddress() const;
    // Bytes held by all connections; a connection adds and removes what it queues.
    size_t& bufferedBytes() { return m_bufferedBytes; }
    const Settings& settings() const { return m_settings; }

    // Frame intake, on the queue (public for the fuzz target).
    void handleFrame(std::span<const uint8_t> buffer, bool segmentationOffload);

private:
    UserNetwork(MAC guestMAC, Settings settings);
    void start();
    void answerARP(std::span<const uint8_t> frame);
    void handleIPv4(std::span<const uint8_t> packet, bool segmentationOffload);
    void handleICMP(std::span<const uint8_t> message, uint32_t destination);
    void relayPingReply(std::span<const uint8_t> datagram, uint16_t identifier, uint32_t destination);
    void handleUDP(std::span<const uint8_t> datagram, uint32_t destination);
    void handleDHCP(std::span<const uint8_t> payload);
    void handleTCP(std::span<const uint8_t> segment, uint32_t destination);
    void sendReset(std::span<const uint8_t> segment, uint32_t destination);
    void acceptForwardedConnection(int descriptor, uint16_t guestPort);
    void drainWaitingRoom();
    void clearTables();
    std::shared_ptr<UDPFlow> openFlow(int type, int protocol, uint32_t hostAddress, uint16_t port,
                                      std::function<void(std::span<const uint8_t>)> handler);

    MAC m_guestMAC;
    Settings m_settings;
    std::function<void(NetworkFrame)> m_deliver;
    std::function<void()> m_flush;
    std::function<bool()> m_hasRoom;
    std::function<bool()> m_isDrained;
    std::function<bool(uint32_t)> m_refuses;
    std::function<void(uint32_t, uint16_t, uint8_t)> m_refused;
    bool m_answersDNS = true;
    uint16_t m_identification = 0;
    std::unordered_map<FlowKey, std::shared_ptr<UDPFlow>, FlowKeyHash> m_udpFlows;
    std::unordered_map<FlowKey, std::shared_ptr<UDPFlow>, FlowKeyHash> m_pingFlows;
    std::unordered_map<FlowKey, std::shared_ptr<TCPConnection>, FlowKeyHash> m_connections;
    uint16_t m_nextForwardPort = 49151;
    bool m_isFlushScheduled = false;
    std::vector<std::shared_ptr<TCPConnection>> m_waitingForRoom;
    std::vector<uint8_t> m_readBuffer;
    size_t m_bufferedBytes = 0;
    dispatch::Queue m_queue;
    std::optional<dispatch::TimerSource> m_timer;

    friend class TCPConnection;
};

// Runs arbitrary bytes as guest frames through a network that refuses every outside address (the
// fuzz target's body): byte 0 picks the offload flag, then frames with 2-byte big-endian lengths.
void fuzzUserNetwork(std::span<const uint8_t> input);

}  // namespace korvane
