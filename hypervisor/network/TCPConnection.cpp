#include "hypervisor/network/TCPConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <system_error>

#include "hypervisor/network/Bytes.h"

namespace korvane {

namespace {

using State = TCPConnection::State;
constexpr size_t unlimited = std::numeric_limits<size_t>::max();
constexpr std::array<uint8_t, 4> mssOption = {0x02, 0x04, 0x05, 0xB4};
constexpr std::array<uint8_t, 8> mssAndScaleOptions = {0x02, 0x04, 0x05, 0xB4, 0x01, 0x03, 0x03, 0x06};

int32_t difference(uint32_t a, uint32_t b) { return int32_t(a - b); }

uint32_t randomSequence() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return uint32_t(generator());
}

bool inGuestSubnet(uint32_t address) { return (address & 0xFFFFFF00) == 0x0A000200; }

// One TCP segment toward the guest, never fragmented.
NetworkFrame tcpFrame(UserNetwork& network, uint32_t source, uint16_t sourcePort, uint16_t destinationPort,
                      uint32_t sequence, uint32_t acknowledgment, uint8_t flags, uint16_t window,
                      std::span<const uint8_t> options, std::span<const uint8_t> payload) {
    size_t tcpLength = 20 + options.size() + payload.size();
    std::vector<uint8_t> frame(34 + tcpLength);
    std::copy(network.guestMAC().begin(), network.guestMAC().end(), frame.begin());
    std::copy(UserNetwork::gatewayMAC.begin(), UserNetwork::gatewayMAC.end(), frame.begin() + 6);
    writeUInt16BE(&frame[12], 0x0800);
    frame[14] = 0x45;
    writeUInt16BE(&frame[16], uint16_t(20 + tcpLength));
    writeUInt16BE(&frame[18], network.nextIdentification());
    frame[22] = 64;
    frame[23] = 6;
    writeUInt32BE(&frame[26], source);
    writeUInt32BE(&frame[30], UserNetwork::guestAddress);
    writeUInt16BE(&frame[24], uint16_t(~internetChecksum(std::span(frame).subspan(14, 20))));
    uint8_t* tcp = &frame[34];
    writeUInt16BE(tcp, sourcePort);
    writeUInt16BE(tcp + 2, destinationPort);
    writeUInt32BE(tcp + 4, sequence);
    writeUInt32BE(tcp + 8, acknowledgment);
    tcp[12] = uint8_t((20 + options.size()) / 4 << 4);
    tcp[13] = flags;
    writeUInt16BE(tcp + 14, window);
    std::copy(options.begin(), options.end(), tcp + 20);
    std::copy(payload.begin(), payload.end(), tcp + 20 + options.size());
    uint8_t pseudo[12];
    writeUInt32BE(pseudo, source);
    writeUInt32BE(pseudo + 4, UserNetwork::guestAddress);
    pseudo[8] = 0;
    pseudo[9] = 6;
    writeUInt16BE(pseudo + 10, uint16_t(tcpLength));
    uint32_t sum = checksumAdd(checksumAdd(0, pseudo), std::span(frame).subspan(34));
    writeUInt16BE(tcp + 16, uint16_t(~checksumFold(sum)));
    return {std::move(frame), true};
}

}  // namespace

// --- header and byte queue ---

TCPHeader TCPHeader::parse(std::span<const uint8_t> s) {
    TCPHeader h;
    h.sourcePort = readUInt16BE(s, 0);
    h.destinationPort = readUInt16BE(s, 2);
    h.sequence = readUInt32BE(s, 4);
    h.acknowledgment = readUInt32BE(s, 8);
    size_t offset = size_t(s[12] >> 4);
    h.headerLength = offset < 5 ? 20 : offset * 4;
    h.flags = s[13];
    h.window = readUInt16BE(s, 14);
    size_t end = std::min(h.headerLength, s.size());
    for (size_t at = 20; at < end;) {
        uint8_t kind = s[at];
        if (kind == 1) {
            ++at;
            continue;
        }
        if (kind == 0 || at + 1 >= end) break;
        uint8_t length = s[at + 1];
        if (kind == 2 && length == 4 && at + 4 <= end) h.maximumSegment = readUInt16BE(s, at + 2);
        if (kind == 3 && length == 3 && at + 3 <= end) h.windowScale = s[at + 2];
        at += std::max<size_t>(length, 2);
    }
    return h;
}

void ByteQueue::removeFirst(size_t n) {
    m_start += std::min(n, count());
    if (m_start == m_storage.size()) {
        m_storage.clear();
        m_start = 0;
    } else if (m_start >= 65536 && m_start >= count()) {
        m_storage.erase(m_storage.begin(), m_storage.begin() + long(m_start));
        m_start = 0;
    }
}

// --- the network's TCP intake ---

void UserNetwork::handleTCP(std::span<const uint8_t> segment, uint32_t destination) {
    if (segment.size() < 20) return;
    TCPHeader header = TCPHeader::parse(segment);
    auto payload = segment.subspan(std::min(header.headerLength, segment.size()));
    FlowKey key{header.sourcePort, destination, header.destinationPort};
    auto found = m_connections.find(key);
    if (found != m_connections.end()) {
        auto connection = found->second;
        connection->receive(header, payload);
        if (connection->state() == TCPConnection::State::closed) m_connections.erase(key);
        return;
    }
    bool isSyn = (header.flags & TCPHeader::SYN) && !(header.flags & TCPHeader::ACK);
    if (!isSyn) {
        if (!(header.flags & TCPHeader::RST)) sendReset(segment, destination);
        return;
    }
    uint32_t hostAddress;
    if (destination == dnsAddress) {
        if (!m_answersDNS || header.destinationPort != 53) {
            sendReset(segment, destination);
            return;
        }
        hostAddress = resolverAddress();
    } else if (destination < 0xE0000000 && (!inGuestSubnet(destination) || destination == gatewayAddress)) {
        hostAddress = destination == gatewayAddress ? hostLoopback : destination;
        if (m_refuses(hostAddress)) {
            m_refused(hostAddress, header.destinationPort, 6);
            sendReset(segment, destination);
            return;
        }
    } else {
        sendReset(segment, destination);
        return;
    }
    std::shared_ptr<TCPConnection> connection;
    if (m_connections.size() < m_settings.maximumConnections)
        connection = TCPConnection::connect(header, key, hostAddress, shared_from_this());
    if (!connection) {
        sendReset(segment, destination);
        return;
    }
    m_connections[key] = connection;
}

void UserNetwork::sendReset(std::span<const uint8_t> segment, uint32_t destination) {
    TCPHeader header = TCPHeader::parse(segment);
    uint32_t payload = uint32_t(segment.size() - std::min(header.headerLength, segment.size()));
    uint32_t sequence = 0, acknowledgment = 0;
    uint8_t flags;
    if (header.flags & TCPHeader::ACK) {
        sequence = header.acknowledgment;
        flags = TCPHeader::RST;
    } else {
        acknowledgment = header.sequence + payload + ((header.flags & TCPHeader::SYN) ? 1 : 0) +
                         ((header.flags & TCPHeader::FIN) ? 1 : 0);
        flags = TCPHeader::RST | TCPHeader::ACK;
    }
    deliverFrame(tcpFrame(*this, destination, header.destinationPort, header.sourcePort, sequence, acknowledgment,
                          flags, 0, {}, {}));
}

void UserNetwork::acceptForwardedConnection(int descriptor, uint16_t guestPort) {
    if (m_connections.size() >= m_settings.maximumConnections) {
        ::close(descriptor);
        return;
    }
    // Source ports 49152-65000; every one in use for this guest port: refuse the client.
    FlowKey key{guestPort, gatewayAddress, 0};
    bool found = false;
    for (int tries = 0; tries < 65000 - 49152 + 1; ++tries) {
        m_nextForwardPort = m_nextForwardPort >= 65000 ? 49152 : uint16_t(m_nextForwardPort + 1);
        key.remotePort = m_nextForwardPort;
        if (!m_connections.count(key)) {
            found = true;
            break;
        }
    }
    if (!found) {
        ::close(descriptor);
        return;
    }
    if (auto connection = TCPConnection::forwarded(key, descriptor, shared_from_this()))
        m_connections[key] = connection;
}

// --- connection ---

TCPConnection::TCPConnection(FlowKey key, int descriptor, const std::shared_ptr<UserNetwork>& network)
    : m_key(key), m_network(network), m_descriptor(descriptor) {
    m_started = m_lastSend = m_lastProgress = network->now();
    m_initialSequence = randomSequence();
    m_sendUnacknowledged = m_sendNext = m_sendMax = m_initialSequence;
}

TCPConnection::~TCPConnection() { close(); }

std::shared_ptr<TCPConnection> TCPConnection::connect(const TCPHeader& syn, FlowKey key, uint32_t hostAddress,
                                                      const std::shared_ptr<UserNetwork>& network) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(key.remotePort);
    address.sin_addr.s_addr = htonl(hostAddress);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<TCPConnection> c(new TCPConnection(key, fd, network));
    c->m_receiveNext = syn.sequence + 1;
    c->m_guestWindow = syn.window;
    c->m_maximumSegment = syn.maximumSegment ? std::clamp(*syn.maximumSegment, 64, 1460) : 536;
    if (syn.windowScale) {
        c->m_guestScale = std::min(*syn.windowScale, 14);
        c->m_ownScale = 6;
    }
    if (!c->makeSources()) return nullptr;
    c->setWriteResumed(true);  // the first write event reports the end of the connect
    return c;
}

std::shared_ptr<TCPConnection> TCPConnection::forwarded(FlowKey key, int descriptor,
                                                        const std::shared_ptr<UserNetwork>& network) {
    int one = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    std::shared_ptr<TCPConnection> c(new TCPConnection(key, descriptor, network));
    if (!c->makeSources()) return nullptr;
    c->m_state = State::synSent;
    c->sendSyn();
    return c;
}

bool TCPConnection::makeSources() {
    auto network = m_network.lock();
    std::weak_ptr<TCPConnection> weak = weak_from_this();
    try {
        // Both watch the connection's own socket, which close() shuts only after them: one
        // descriptor per connection.
        m_readSource.emplace(m_descriptor, network->queue(), dispatch::DescriptorUse::borrow);
        m_writeSource.emplace(m_descriptor, network->queue(), dispatch::DescriptorUse::borrow);
    } catch (const std::system_error&) {
        return false;  // the connection's release closes the descriptor
    }
    m_readSource->setEventHandler([weak] {
        auto c = weak.lock();
        if (c && !c->m_readSuspended && c->m_state != State::closed) c->readFromHost();
    });
    m_writeSource->setEventHandler([weak] {
        auto c = weak.lock();
        if (c && c->m_writeResumed && c->m_state != State::closed) c->hostWritable();
    });
    // Sources start suspended: match what the connection wants now.
    if (!m_readSuspended) m_readSource->resume();
    if (m_writeResumed) m_writeSource->resume();
    return true;
}

// Resumes or suspends a source as its wanted state changes (suspensions nest, so only on a change).
template <class SourceType>
static void switchSource(std::optional<SourceType>& source, bool wasOn, bool on) {
    if (!source || wasOn == on) return;
    if (on) {
        source->resume();
    } else {
        source->suspend();
    }
}

void TCPConnection::setReadSuspended(bool suspended) {
    switchSource(m_readSource, !m_readSuspended, !suspended);
    m_readSuspended = suspended;
}

void TCPConnection::setWriteResumed(bool resumed) {
    switchSource(m_writeSource, m_writeResumed, resumed);
    m_writeResumed = resumed;
}

void TCPConnection::appendToHost(std::span<const uint8_t> bytes) {
    m_toHost.append(bytes);
    m_accounted += bytes.size();
    if (auto network = m_network.lock()) network->bufferedBytes() += bytes.size();
}

void TCPConnection::appendToGuest(std::span<const uint8_t> bytes) {
    m_toGuest.append(bytes);
    m_accounted += bytes.size();
    if (auto network = m_network.lock()) network->bufferedBytes() += bytes.size();
}

void TCPConnection::removeFromGuest(size_t n) {
    n = std::min(n, m_toGuest.count());
    m_toGuest.removeFirst(n);
    m_accounted -= n;
    if (auto network = m_network.lock()) network->bufferedBytes() -= n;
}

uint16_t TCPConnection::advertisedWindow() const {
    size_t room = queueLimit - std::min(queueLimit, m_toHost.count());
    if (auto network = m_network.lock()) {
        size_t limit = network->settings().maximumBufferedBytes;
        room = std::min(room, limit - std::min(limit, network->bufferedBytes()));
    }
    return uint16_t(std::min<size_t>(room >> m_ownScale, 65535));
}

void TCPConnection::sendSegment(uint32_t sequence, uint32_t acknowledgment, uint8_t flags, uint16_t window,
                                std::span<const uint8_t> options, std::span<const uint8_t> payload) {
    auto network = m_network.lock();
    if (!network) return;
    network->deliverFrame(tcpFrame(*network, m_key.remoteIP, m_key.remotePort, m_key.guestPort, sequence,
                                   acknowledgment, flags, window, options, payload));
}

void TCPConnection::sendSyn() {
    sendSegment(m_initialSequence, 0, TCPHeader::SYN, 65535, mssAndScaleOptions, {});
    m_ownScale = 6;
    m_sendNext = m_sendMax = m_initialSequence + 1;
    if (auto network = m_network.lock()) m_lastSend = network->now();
}

void TCPConnection::sendSynAck() {
    uint16_t window = uint16_t(std::min<size_t>(queueLimit - std::min(queueLimit, m_toHost.count()), 65535));
    if (m_ownScale > 0) {
        sendSegment(m_initialSequence, m_receiveNext, TCPHeader::SYN | TCPHeader::ACK, window, mssAndScaleOptions, {});
    } else {
        sendSegment(m_initialSequence, m_receiveNext, TCPHeader::SYN | TCPHeader::ACK, window, mssOption, {});
    }
    m_sendNext = m_sendMax = m_initialSequence + 1;
    if (auto network = m_network.lock()) m_lastSend = network->now();
}

void TCPConnection::sendAck() {
    if (m_state != State::established) return;
    sendSegment(m_sendNext, m_receiveNext, TCPHeader::ACK, advertisedWindow(), {}, {});
}

void TCPConnection::receive(const TCPHeader& h, std::span<const uint8_t> payload) {
    auto network = m_network.lock();
    if (m_state == State::closed || !network) return;
    if (h.flags & TCPHeader::RST) {
        close();
        return;
    }
    if (m_state == State::synSent) {
        if ((h.flags & (TCPHeader::SYN | TCPHeader::ACK)) != (TCPHeader::SYN | TCPHeader::ACK) ||
            h.acknowledgment != m_initialSequence + 1)
            return;
        m_receiveNext = h.sequence + 1;
        m_guestWindow = h.window;
        m_maximumSegment = h.maximumSegment ? std::clamp(*h.maximumSegment, 64, 1460) : 536;
        if (h.windowScale) {
            m_guestScale = std::min(*h.windowScale, 14);
            m_ownScale = 6;
        } else {
            m_guestScale = m_ownScale = 0;
        }
        m_sendUnacknowledged = h.acknowledgment;
        m_state = State::established;
        sendAck();
        if (m_readSuspended) setReadSuspended(false);
        return;
    }
    if (h.flags & TCPHeader::SYN) {
        if (m_state == State::established && (h.flags & TCPHeader::ACK)) {
            sendAck();
        } else if (m_state == State::synReceived) {
            sendSynAck();
        }
        return;
    }
    if (!(h.flags & TCPHeader::ACK)) return;
    if (m_state == State::synReceived) {
        if (h.acknowledgment != m_initialSequence + 1) return;
        m_state = State::established;
        m_sendUnacknowledged = h.acknowledgment;
        if (m_readSuspended) setReadSuspended(false);
    }
    if (m_state != State::established) return;

    int32_t acknowledged = difference(h.acknowledgment, m_sendUnacknowledged);
    if (acknowledged > 0 && acknowledged <= difference(m_sendMax, m_sendUnacknowledged)) {
        removeFromGuest(size_t(acknowledged));
        m_sendUnacknowledged = h.acknowledgment;
        if (difference(m_sendNext, h.acknowledgment) < 0) m_sendNext = h.acknowledgment;
        m_retransmitTimeout = 0.5;
        m_lastProgress = network->now();
        if (m_readSuspended && m_toGuest.count() < resumeLevel && !m_finSequence) setReadSuspended(false);
    }
    m_guestWindow = int64_t(h.window) << m_guestScale;

    bool isFin = h.flags & TCPHeader::FIN;
    if (!payload.empty() || isFin) {
        size_t limit = network->settings().maximumBufferedBytes;
        bool fits = m_toHost.count() + payload.size() <= queueLimit &&
                    network->bufferedBytes() + payload.size() <= limit;
        if (h.sequence == m_receiveNext && !m_guestFinished && fits) {
            appendToHost(payload);
            m_receiveNext += uint32_t(payload.size());
            if (isFin) {
                m_receiveNext += 1;
                m_guestFinished = true;
            }
            flushToHost();
            if (m_state == State::closed) return;
        }
        sendAck();
    }
    sendToGuest(unlimited);
    if (m_state == State::closed) return;
    if (m_finSequence && difference(m_sendUnacknowledged, *m_finSequence) > 0 && m_guestFinished && m_toHost.empty())
        close();
}

bool TCPConnection::sendToGuest(size_t limit) {
    auto network = m_network.lock();
    if (m_state != State::established || !network) return false;
    int32_t inFlight = difference(m_sendNext, m_sendUnacknowledged);
    size_t offset = std::min(m_toGuest.count(), size_t(std::max(0, inFlight)));
    size_t sent = 0;
    for (;;) {
        if (offset >= m_toGuest.count() || int64_t(offset) >= m_guestWindow) {
            if (m_finSequence && *m_finSequence == m_sendNext) {
                if (m_sendMax == m_sendUnacknowledged) m_lastProgress = network->now();
                sendSegment(m_sendNext, m_receiveNext, TCPHeader::FIN | TCPHeader::ACK, advertisedWindow(), {}, {});
                m_sendNext += 1;
                if (difference(m_sendMax, m_sendNext) < 0) m_sendMax = m_sendNext;
            }
            return false;
        }
        if (sent >= limit) return true;
        if (!network->cardHasRoom()) {
            network->joinWaitingRoom(shared_from_this());
            return false;
        }
        if (limit == unlimited && !network->isWaitingRoomEmpty()) {
            network->joinWaitingRoom(shared_from_this());
            return false;
        }
        if (m_sendMax == m_sendUnacknowledged) m_lastProgress = network->now();
        size_t length = std::min({m_toGuest.count() - offset, size_t(m_maximumSegment), size_t(m_guestWindow) - offset});
        sendSegment(m_sendNext, m_receiveNext, TCPHeader::PSH | TCPHeader::ACK, advertisedWindow(), {},
                    std::span<const uint8_t>(m_toGuest.data() + offset, length));
        m_sendNext += uint32_t(length);
        if (difference(m_sendMax, m_sendNext) < 0) m_sendMax = m_sendNext;
        offset += length;
        sent += length;
    }
}

void TCPConnection::readFromHost() {
    auto network = m_network.lock();
    if (!network) return;
    size_t room = queueLimit - std::min(queueLimit, m_toGuest.count());
    size_t limit = network->settings().maximumBufferedBytes;
    room = std::min(room, limit - std::min(limit, network->bufferedBytes()));
    if (room == 0) {
        setReadSuspended(true);
        return;
    }
    auto& buffer = network->readBuffer();
    ssize_t n = ::recv(m_descriptor, buffer.data(), std::min(room, buffer.size()), 0);
    if (n > 0) {
        appendToGuest(std::span<const uint8_t>(buffer.data(), size_t(n)));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sendToGuest(unlimited);
        return;
    } else if (n < 0 && errno == ECONNRESET) {
        abort();
        return;
    } else {
        m_finSequence = m_sendUnacknowledged + uint32_t(m_toGuest.count());
        setReadSuspended(true);
    }
    sendToGuest(unlimited);
}

void TCPConnection::flushToHost() {
    while (!m_toHost.empty()) {
        ssize_t n = ::send(m_descriptor, m_toHost.data(), m_toHost.count(), MSG_NOSIGNAL);
        if (n > 0) {
            m_toHost.removeFirst(size_t(n));
            m_accounted -= size_t(n);
            if (auto network = m_network.lock()) network->bufferedBytes() -= size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_writeResumed) setWriteResumed(true);
            return;
        }
        abort();
        return;
    }
    if (m_writeResumed) setWriteResumed(false);
    if (m_guestFinished && !m_hostWriteShut) {
        m_hostWriteShut = true;
        ::shutdown(m_descriptor, SHUT_WR);
    }
    sendAck();
}

void TCPConnection::hostWritable() {
    if (m_state == State::connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
        if (m_writeResumed) setWriteResumed(false);
        if (error != 0) {
            sendSegment(0, m_receiveNext, TCPHeader::RST | TCPHeader::ACK, 0, {}, {});
            close();
        } else {
            m_state = State::synReceived;
            sendSynAck();
        }
        return;
    }
    flushToHost();
}

void TCPConnection::tick() {
    auto network = m_network.lock();
    if (m_state == State::closed || !network) return;
    auto now = network->now();
    auto sinceSend = now - m_lastSend;
    switch (m_state) {
    case State::synSent:
        if (sinceSend > std::chrono::seconds(1)) {
            if (now - m_started > std::chrono::seconds(20)) {
                close();
            } else {
                sendSyn();
            }
        }
        break;
    case State::synReceived:
        if (sinceSend > std::chrono::seconds(1)) {
            // A guest that never completes the handshake does not hold the host connection forever.
            if (++m_synAckRepeats > maximumSynAckRepeats) {
                abort();
            } else {
                sendSynAck();
            }
        }
        break;
    case State::established:
        if (m_sendMax != m_sendUnacknowledged &&
            now - m_lastProgress > std::chrono::duration<double>(m_retransmitTimeout) && network->cardIsDrained()) {
            m_retransmitTimeout = std::min(2 * m_retransmitTimeout, 8.0);
            m_sendNext = m_sendUnacknowledged;
            m_lastProgress = now;
            sendToGuest(unlimited);
        }
        // Reads paused by the machine-wide bound resume once there is room again.
        if (m_state == State::established && m_readSuspended && !m_finSequence && m_toGuest.count() < resumeLevel &&
            network->bufferedBytes() < network->settings().maximumBufferedBytes)
            setReadSuspended(false);
        break;
    case State::connecting:
        if (sinceSend > std::chrono::seconds(75)) abort();
        break;
    case State::closed: break;
    }
}

void TCPConnection::abort() {
    if (m_state == State::synReceived || m_state == State::established)
        sendSegment(m_sendNext, m_receiveNext, TCPHeader::RST | TCPHeader::ACK, 0, {}, {});
    close();
}

void TCPConnection::close() {
    if (m_state == State::closed && m_descriptor < 0) return;
    m_state = State::closed;
    m_readSource.reset();
    m_writeSource.reset();
    if (m_descriptor >= 0) ::close(m_descriptor);
    m_descriptor = -1;
    if (auto network = m_network.lock()) network->bufferedBytes() -= std::min(m_accounted, network->bufferedBytes());
    m_accounted = 0;
    m_toHost.clear();
    m_toGuest.clear();
}

}  // namespace korvane
