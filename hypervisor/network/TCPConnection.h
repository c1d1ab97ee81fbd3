#pragma once
// One guest TCP connection of the user-mode network: toward the guest a small TCP endpoint with its
// own sequence numbers, window and retransmission; toward the host a non-blocking stream socket.
// Lives on the network's queue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hypervisor/network/UserNetwork.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/WriteSource.h"

namespace korvane {

struct TCPHeader {
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint32_t sequence = 0;
    uint32_t acknowledgment = 0;
    size_t headerLength = 20;
    uint8_t flags = 0;
    uint16_t window = 0;
    std::optional<int> maximumSegment;
    std::optional<int> windowScale;

    static constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
    static TCPHeader parse(std::span<const uint8_t> segment);
};

// A byte queue read from the front; compacts only when the consumed part is large.
class ByteQueue {
public:
    size_t count() const { return m_storage.size() - m_start; }
    bool empty() const { return count() == 0; }
    const uint8_t* data() const { return m_storage.data() + m_start; }
    void append(std::span<const uint8_t> bytes) { m_storage.insert(m_storage.end(), bytes.begin(), bytes.end()); }
    void removeFirst(size_t n);
    void clear() {
        m_storage.clear();
        m_start = 0;
    }

private:
    std::vector<uint8_t> m_storage;
    size_t m_start = 0;
};

class TCPConnection : public std::enable_shared_from_this<TCPConnection> {
public:
    enum class State { connecting, synReceived, synSent, established, closed };

    static constexpr size_t queueLimit = 4194304;
    static constexpr size_t resumeLevel = 2097152;
    // Repeats of a SYN-ACK the guest never answers before the connection is given up.
    static constexpr int maximumSynAckRepeats = 10;

    // For a guest SYN: starts the host connect; nullptr when the socket cannot be made or connected.
    static std::shared_ptr<TCPConnection> connect(const TCPHeader& syn, FlowKey key, uint32_t hostAddress,
                                                  const std::shared_ptr<UserNetwork>& network);
    // For a socket accepted by a port forward: sends the SYN to the guest.
    static std::shared_ptr<TCPConnection> forwarded(FlowKey key, int descriptor,
                                                    const std::shared_ptr<UserNetwork>& network);
    ~TCPConnection();

    void receive(const TCPHeader& header, std::span<const uint8_t> payload);
    bool sendToGuest(size_t limit);
    void tick();
    void close();
    void abort();

    State state() const { return m_state; }
    const FlowKey& key() const { return m_key; }

private:
    TCPConnection(FlowKey key, int descriptor, const std::shared_ptr<UserNetwork>& network);
    // False when the descriptor cannot be watched (the process is out of descriptors).
    bool makeSources();
    void setReadSuspended(bool suspended);
    void setWriteResumed(bool resumed);
    void readFromHost();
    void hostWritable();
    void flushToHost();
    void sendSyn();
    void sendSynAck();
    void sendAck();
    void sendSegment(uint32_t sequence, uint32_t acknowledgment, uint8_t flags, uint16_t window,
                     std::span<const uint8_t> options, std::span<const uint8_t> payload);
    uint16_t advertisedWindow() const;
    void appendToHost(std::span<const uint8_t> bytes);
    void appendToGuest(std::span<const uint8_t> bytes);
    void removeFromGuest(size_t n);

    State m_state = State::connecting;
    FlowKey m_key;
    std::weak_ptr<UserNetwork> m_network;
    int m_descriptor;
    std::optional<dispatch::ReadSource> m_readSource;    // resumed while reads are not suspended
    std::optional<dispatch::WriteSource> m_writeSource;  // resumed while writes are
    bool m_readSuspended = true;
    bool m_writeResumed = false;
    uint32_t m_receiveNext = 0;
    ByteQueue m_toHost;
    bool m_guestFinished = false;
    bool m_hostWriteShut = false;
    uint32_t m_initialSequence = 0;
    uint32_t m_sendUnacknowledged = 0;
    uint32_t m_sendNext = 0;
    ByteQueue m_toGuest;
    uint32_t m_sendMax = 0;
    int64_t m_guestWindow = 0;
    int m_maximumSegment = 536;
    std::optional<uint32_t> m_finSequence;
    dispatch::Time m_lastSend;
    dispatch::Time m_lastProgress;
    double m_retransmitTimeout = 0.5;
    dispatch::Time m_started;
    int m_guestScale = 0;
    int m_ownScale = 0;
    int m_synAckRepeats = 0;
    size_t m_accounted = 0;  // bytes of both queues counted in the network's total
};

}  // namespace korvane
