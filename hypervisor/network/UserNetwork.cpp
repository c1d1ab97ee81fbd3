#include "hypervisor/network/UserNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "hypervisor/network/Bytes.h"
#include "hypervisor/network/NetworkTrace.h"
#include "hypervisor/network/TCPConnection.h"
#include "hypervisor/network/UDPFlow.h"

namespace korvane {

namespace {

constexpr size_t largestPiece = 1480;
constexpr auto housekeepingPeriod = std::chrono::milliseconds(200);

bool inGuestSubnet(uint32_t address) { return (address & 0xFFFFFF00) == 0x0A000200; }

}  // namespace

UDPFlow::~UDPFlow() {
    source.reset();
    if (descriptor >= 0) ::close(descriptor);
}

std::shared_ptr<UserNetwork> UserNetwork::create(MAC guestMAC) { return create(guestMAC, Settings()); }

UserNetwork::Settings UserNetwork::Settings::fittedToDescriptorLimit(uint64_t descriptorLimit) const {
    Settings fitted = *this;
    uint64_t room = descriptorLimit > descriptorReserve ? descriptorLimit - descriptorReserve : 0;
    uint64_t needed = uint64_t(maximumConnections) + 2 * uint64_t(maximumFlows);  // UDP and ping flows
    if (needed <= room) return fitted;
    fitted.maximumConnections = size_t(uint64_t(maximumConnections) * room / needed);
    fitted.maximumFlows = size_t(uint64_t(maximumFlows) * room / needed);
    return fitted;
}

std::shared_ptr<UserNetwork> UserNetwork::create(MAC guestMAC, Settings settings) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        Settings fitted = settings.fittedToDescriptorLimit(uint64_t(limit.rlim_cur));
        if (fitted.maximumConnections != settings.maximumConnections || fitted.maximumFlows != settings.maximumFlows)
            writeNetworkTrace("net", "the open-file limit of " + std::to_string(uint64_t(limit.rlim_cur)) +
                                         " allows " + std::to_string(fitted.maximumConnections) + " connections and " +
                                         std::to_string(fitted.maximumFlows) + " flows of each kind");
        settings = fitted;
    }
    std::shared_ptr<UserNetwork> network(new UserNetwork(guestMAC, std::move(settings)));
    network->start();
    return network;
}

UserNetwork::UserNetwork(MAC guestMAC, Settings settings)
    : m_guestMAC(guestMAC),
      m_settings(std::move(settings)),
      m_deliver([](NetworkFrame) {}),
      m_flush([] {}),
      m_hasRoom([] { return true; }),
      m_isDrained([] { return true; }),
      m_refuses([](uint32_t) { return false; }),
      m_refused([](uint32_t, uint16_t, uint8_t) {}),
      m_readBuffer(262144, 0),
      m_queue("Korvane network") {}

void UserNetwork::start() {
    if (!m_settings.runsTimer) return;
    std::weak_ptr<UserNetwork> weak = weak_from_this();
    m_timer.emplace(m_queue);
    m_timer->setEventHandler([weak] {
        if (auto network = weak.lock()) network->housekeep();
    });
    m_timer->schedule(housekeepingPeriod, housekeepingPeriod);
    m_timer->resume();
}

UserNetwork::~UserNetwork() {
    // Handlers hold the network weakly, so none runs on a half-destroyed one; the timer goes first.
    m_timer.reset();
    m_waitingForRoom.clear();
    m_connections.clear();
    m_udpFlows.clear();
    m_pingFlows.clear();
}

dispatch::Time UserNetwork::now() const { return dispatch::now(); }

// --- NetworkBackend entry points: each only queues work ---

void UserNetwork::setDeliver(std::function<void(NetworkFrame)> deliver) {
    m_queue.async([self = shared_from_this(), deliver = std::move(deliver)]() mutable {
        self->m_deliver = deliver ? std::move(deliver) : [](NetworkFrame) {};
    });
}

void UserNetwork::setFlush(std::function<void()> flush) {
    m_queue.async([self = shared_from_this(), flush = std::move(flush)]() mutable {
        self->m_flush = flush ? std::move(flush) : [] {};
    });
}

void UserNetwork::setHasRoom(std::function<bool()> hasRoom) {
    m_queue.async([self = shared_from_this(), hasRoom = std::move(hasRoom)]() mutable {
        self->m_hasRoom = hasRoom ? std::move(hasRoom) : [] { return true; };
    });
}

void UserNetwork::setIsDrained(std::function<bool()> isDrained) {
    m_queue.async([self = shared_from_this(), isDrained = std::move(isDrained)]() mutable {
        self->m_isDrained = isDrained ? std::move(isDrained) : [] { return true; };
    });
}

void UserNetwork::setRefuses(std::function<bool(uint32_t)> refuses) {
    m_queue.async([self = shared_from_this(), refuses = std::move(refuses)]() mutable {
        self->m_refuses = refuses ? std::move(refuses) : [](uint32_t) { return false; };
    });
}

void UserNetwork::setRefused(std::function<void(uint32_t, uint16_t, uint8_t)> refused) {
    m_queue.async([self = shared_from_this(), refused = std::move(refused)]() mutable {
        self->m_refused = refused ? std::move(refused) : [](uint32_t, uint16_t, uint8_t) {};
    });
}

void UserNetwork::setAnswersDNS(bool answersDNS) {
    m_queue.async([self = shared_from_this(), answersDNS] { self->m_answersDNS = answersDNS; });
}

void UserNetwork::send(std::vector<uint8_t> buffer, size_t offset, bool segmentationOffload) {
    m_queue.async([self = shared_from_this(), buffer = std::move(buffer), offset, segmentationOffload] {
        if (offset > buffer.size()) return;
        self->handleFrame(std::span(buffer).subspan(offset), segmentationOffload);
    });
}

void UserNetwork::reset() {
    m_queue.async([self = shared_from_this()] { self->clearTables(); });
}

void UserNetwork::roomAvailable() {
    m_queue.async([self = shared_from_this()] { self->drainWaitingRoom(); });
}

void UserNetwork::acceptForwarded(int descriptor, uint16_t guestPort) {
    m_queue.async([self = shared_from_this(), descriptor, guestPort] {
        self->acceptForwardedConnection(descriptor, guestPort);
    });
}

void UserNetwork::stop() {
    m_queue.async([self = shared_from_this()] {
        self->m_deliver = [](NetworkFrame) {};
        self->m_flush = [] {};
        self->m_hasRoom = [] { return true; };
        self->m_isDrained = [] { return true; };
        self->clearTables();
    });
}

void UserNetwork::clearTables() {
    // Moved out first: releasing a connection may call back into the network.
    auto connections = std::move(m_connections);
    auto udpFlows = std::move(m_udpFlows);
    auto pingFlows = std::move(m_pingFlows);
    auto waiting = std::move(m_waitingForRoom);
    m_connections.clear();
    m_udpFlows.clear();
    m_pingFlows.clear();
    m_waitingForRoom.clear();
    for (auto& [key, connection] : connections) connection->close();
}

// --- frame intake ---

void UserNetwork::handleFrame(std::span<const uint8_t> frame, bool segmentationOffload) {
    if (frame.size() < 14) return;
    uint16_t type = readUInt16BE(frame, 12);
    if (type == 0x0800) {
        handleIPv4(frame.subspan(14), segmentationOffload);
    } else if (type == 0x0806) {
        answerARP(frame);
    }
}

void UserNetwork::answerARP(std::span<const uint8_t> frame) {
    if (frame.size() < 42 || readUInt16BE(frame, 20) != 1) return;
    uint32_t target = readUInt32BE(frame, 38);
    if (!inGuestSubnet(target) || target == guestAddress) return;
    std::vector<uint8_t> reply(42);
    std::copy(frame.begin() + 22, frame.begin() + 28, reply.begin());
    std::copy(gatewayMAC.begin(), gatewayMAC.end(), reply.begin() + 6);
    writeUInt16BE(&reply[12], 0x0806);
    const uint8_t fixed[] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
    std::copy(std::begin(fixed), std::end(fixed), reply.begin() + 14);
    std::copy(gatewayMAC.begin(), gatewayMAC.end(), reply.begin() + 22);
    writeUInt32BE(&reply[28], target);
    std::copy(frame.begin() + 22, frame.begin() + 28, reply.begin() + 32);
    std::copy(frame.begin() + 28, frame.begin() + 32, reply.begin() + 38);
    deliverFrame({std::move(reply), false});
}

void UserNetwork::handleIPv4(std::span<const uint8_t> packet, bool segmentationOffload) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return;
    size_t headerLength = size_t(packet[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength > packet.size()) return;
    size_t total = readUInt16BE(packet, 2);
    size_t length = std::min(total, packet.size());
    if (segmentationOffload) {
        if (total < headerLength || total > packet.size()) length = packet.size();
    } else if (total < headerLength) {
        return;
    }
    if (length < headerLength) return;
    // Fragments are never reassembled.
    if ((packet[6] & 0x3F) || packet[7]) return;
    uint32_t destination = readUInt32BE(packet, 16);
    auto payload = packet.subspan(headerLength, length - headerLength);
    switch (packet[9]) {
    case 17: handleUDP(payload, destination); break;
    case 6: handleTCP(payload, destination); break;
    case 1: handleICMP(payload, destination); break;
    default: break;
    }
}

// --- output ---

void UserNetwork::deliverFrame(NetworkFrame frame) {
    m_deliver(std::move(frame));
    if (m_isFlushScheduled) return;
    m_isFlushScheduled = true;
    m_queue.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->m_isFlushScheduled = false;
        self->m_flush();
    });
}

void UserNetwork::sendIPv4(uint8_t protocol, uint32_t source, uint32_t destination, std::span<const uint8_t> payload) {
    uint16_t identification = nextIdentification();
    size_t offset = 0;
    do {
        size_t piece = std::min(largestPiece, payload.size() - offset);
        bool more = offset + piece < payload.size();
        std::vector<uint8_t> frame(34 + piece);
        if (destination == 0xFFFFFFFF) {
            std::fill(frame.begin(), frame.begin() + 6, 0xFF);
        } else {
            std::copy(m_guestMAC.begin(), m_guestMAC.end(), frame.begin());
        }
        std::copy(gatewayMAC.begin(), gatewayMAC.end(), frame.begin() + 6);
        writeUInt16BE(&frame[12], 0x0800);
        frame[14] = 0x45;
        writeUInt16BE(&frame[16], uint16_t(piece + 20));
        writeUInt16BE(&frame[18], identification);
        writeUInt16BE(&frame[20], uint16_t(offset / 8) | (more ? 0x2000 : 0));
        frame[22] = 64;
        frame[23] = protocol;
        writeUInt32BE(&frame[26], source);
        writeUInt32BE(&frame[30], destination);
        writeUInt16BE(&frame[24], uint16_t(~internetChecksum(std::span(frame).subspan(14, 20))));
        std::copy(payload.begin() + long(offset), payload.begin() + long(offset + piece), frame.begin() + 34);
        deliverFrame({std::move(frame), true});
        offset += piece;
    } while (offset < payload.size());
}

void UserNetwork::sendUDP(std::span<const uint8_t> payload, uint32_t source, uint16_t sourcePort,
                          uint16_t destinationPort, uint32_t destination) {
    // The UDP length field has 16 bits: a larger datagram cannot be wrapped.
    if (payload.size() + 8 > 0xFFFF) return;
    std::vector<uint8_t> datagram(8 + payload.size());
    writeUInt16BE(&datagram[0], sourcePort);
    writeUInt16BE(&datagram[2], destinationPort);
    writeUInt16BE(&datagram[4], uint16_t(datagram.size()));
    std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
    uint8_t pseudo[12];
    writeUInt32BE(pseudo, source);
    writeUInt32BE(pseudo + 4, destination);
    pseudo[8] = 0;
    pseudo[9] = 17;
    writeUInt16BE(pseudo + 10, uint16_t(datagram.size()));
    uint16_t checksum = uint16_t(~checksumFold(checksumAdd(checksumAdd(0, pseudo), datagram)));
    writeUInt16BE(&datagram[6], checksum == 0 ? 0xFFFF : checksum);
    sendIPv4(17, source, destination, datagram);
}

// --- flows ---

std::shared_ptr<UDPFlow> UserNetwork::openFlow(int type, int protocol, uint32_t hostAddress, uint16_t port,
                                               std::function<void(std::span<const uint8_t>)> handler) {
    int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0 && type == SOCK_DGRAM && protocol == IPPROTO_ICMP) {
        // Hosts that allow no unprivileged ICMP sockets: a raw socket where the process may open one.
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (fd < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostAddress);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto flow = std::make_shared<UDPFlow>(fd, now());
    std::weak_ptr<UDPFlow> weakFlow = flow;
    std::weak_ptr<UserNetwork> weakNetwork = weak_from_this();
    try {
        flow->source.emplace(fd, m_queue, dispatch::DescriptorUse::borrow);  // the flow closes fd after it
    } catch (const std::system_error&) {
        return nullptr;  // out of descriptors: the flow closes its socket
    }
    flow->source->setEventHandler([weakFlow, weakNetwork, fd, handler = std::move(handler)] {
        auto network = weakNetwork.lock();
        if (!network) return;
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (auto flow = weakFlow.lock()) flow->lastUsed = network->now();
            handler(std::span<const uint8_t>(buffer.data(), size_t(n)));
            if (weakFlow.expired()) break;
        }
    });
    flow->source->resume();
    return flow;
}

void UserNetwork::handleICMP(std::span<const uint8_t> message, uint32_t destination) {
    if (message.size() < 8 || message[0] != 8) return;
    if (destination == gatewayAddress || destination == dnsAddress) {
        std::vector<uint8_t> reply(message.begin(), message.end());
        reply[0] = 0;
        reply[2] = reply[3] = 0;
        writeUInt16BE(&reply[2], uint16_t(~internetChecksum(reply)));
        sendIPv4(1, destination, guestAddress, reply);
        return;
    }
    if (destination == 0xFFFFFFFF || inGuestSubnet(destination)) return;
    uint16_t identifier = readUInt16BE(message, 4);
    FlowKey key{identifier, destination, 0};
    auto found = m_pingFlows.find(key);
    std::shared_ptr<UDPFlow> flow;
    if (found != m_pingFlows.end()) {
        flow = found->second;
    } else {
        if (m_refuses(destination)) {
            m_refused(destination, 0, 1);
            return;
        }
        if (m_pingFlows.size() >= m_settings.maximumFlows) return;
        std::weak_ptr<UserNetwork> weak = weak_from_this();
        flow = openFlow(SOCK_DGRAM, IPPROTO_ICMP, destination, 0,
                        [weak, identifier, destination](std::span<const uint8_t> datagram) {
                            if (auto network = weak.lock()) network->relayPingReply(datagram, identifier, destination);
                        });
        if (!flow) return;
        m_pingFlows[key] = flow;
    }
    flow->lastUsed = now();
    [[maybe_unused]] ssize_t n = ::send(flow->descriptor, message.data(), message.size(), MSG_NOSIGNAL);
}

void UserNetwork::relayPingReply(std::span<const uint8_t> datagram, uint16_t identifier, uint32_t destination) {
    if (!datagram.empty() && (datagram[0] >> 4) == 4 && (datagram[0] & 0x0F) != 0) {
        datagram = datagram.subspan(std::min(datagram.size(), size_t(datagram[0] & 0x0F) * 4));
    }
    if (datagram.size() < 8 || datagram[0] != 0) return;
    std::vector<uint8_t> reply(datagram.begin(), datagram.end());
    writeUInt16BE(&reply[4], identifier);
    reply[2] = reply[3] = 0;
    writeUInt16BE(&reply[2], uint16_t(~internetChecksum(reply)));
    sendIPv4(1, destination, guestAddress, reply);
}

void UserNetwork::handleUDP(std::span<const uint8_t> datagram, uint32_t destination) {
    if (datagram.size() < 8 || readUInt16BE(datagram, 4) < 8) return;
    size_t end = std::min<size_t>(datagram.size(), readUInt16BE(datagram, 4));
    auto payload = datagram.subspan(8, end - 8);
    uint16_t sourcePort = readUInt16BE(datagram, 0);
    uint16_t destinationPort = readUInt16BE(datagram, 2);
    if (destinationPort == 67) {
        handleDHCP(payload);
        return;
    }
    FlowKey key{sourcePort, destination, destinationPort};
    uint32_t hostAddress;
    bool isRelay = destination == dnsAddress;
    if (isRelay) {
        if (!m_answersDNS || destinationPort != 53) return;
        hostAddress = resolverAddress();
    } else {
        if ((inGuestSubnet(destination) && destination != gatewayAddress) || (destination & 0xF0000000) == 0xE0000000 ||
            destination == 0xFFFFFFFF) {
            return;
        }
        hostAddress = destination == gatewayAddress ? hostLoopback : destination;
    }
    auto found = m_udpFlows.find(key);
    std::shared_ptr<UDPFlow> flow;
    if (found != m_udpFlows.end()) {
        flow = found->second;
    } else {
        if (!isRelay && m_refuses(hostAddress)) {
            m_refused(hostAddress, destinationPort, 17);
            return;
        }
        if (m_udpFlows.size() >= m_settings.maximumFlows) return;
        std::weak_ptr<UserNetwork> weak = weak_from_this();
        flow = openFlow(SOCK_DGRAM, IPPROTO_UDP, hostAddress, destinationPort,
                        [weak, key](std::span<const uint8_t> reply) {
                            if (auto network = weak.lock())
                                network->sendUDP(reply, key.remoteIP, key.remotePort, key.guestPort, guestAddress);
                        });
        if (!flow) return;
        m_udpFlows[key] = flow;
    }
    flow->lastUsed = now();
    [[maybe_unused]] ssize_t n = ::send(flow->descriptor, payload.data(), payload.size(), MSG_NOSIGNAL);
}

void UserNetwork::handleDHCP(std::span<const uint8_t> request) {
    if (request.size() < 240 || request[0] != 1 || readUInt32BE(request, 236) != 0x63825363) return;
    int type = 0;
    for (size_t at = 240; at + 2 <= request.size();) {
        uint8_t code = request[at];
        if (code == 0) {
            ++at;
            continue;
        }
        if (code == 255) break;
        uint8_t length = request[at + 1];
        if (code == 53 && length != 0 && at + 2 < request.size()) type = request[at + 2];
        at += size_t(length) + 2;
    }
    int answer = type == 1 ? 2 : (type == 3 || type == 8) ? 5 : 0;
    if (answer == 0) return;
    bool isInform = type == 8;
    std::vector<uint8_t> reply(240, 0);
    reply[0] = 2;
    reply[1] = 1;
    reply[2] = 6;
    std::copy(request.begin() + 4, request.begin() + 8, reply.begin() + 4);
    std::copy(request.begin() + 10, request.begin() + 12, reply.begin() + 10);
    if (isInform) {
        std::copy(request.begin() + 12, request.begin() + 16, reply.begin() + 12);
    } else {
        writeUInt32BE(&reply[16], guestAddress);
    }
    writeUInt32BE(&reply[20], gatewayAddress);
    std::copy(request.begin() + 28, request.begin() + 44, reply.begin() + 28);
    writeUInt32BE(&reply[236], 0x63825363);
    auto option = [&reply](uint8_t code, std::initializer_list<uint8_t> value) {
        reply.push_back(code);
        reply.push_back(uint8_t(value.size()));
        reply.insert(reply.end(), value);
    };
    option(53, {uint8_t(answer)});
    option(54, {10, 0, 2, 2});
    if (!isInform) option(51, {0x00, 0x01, 0x51, 0x80});  // 86,400 s
    option(1, {255, 255, 255, 0});
    option(3, {10, 0, 2, 2});
    option(6, {10, 0, 2, 3});
    reply.push_back(255);
    writeNetworkTrace("net", answer == 2 ? "DHCP offer" : "DHCP acknowledged");
    sendUDP(reply, gatewayAddress, 67, 68, 0xFFFFFFFF);
}

uint32_t UserNetwork::resolverAddress() const {
    std::ifstream file(m_settings.resolverFile);
    std::stringstream text;
    if (file) text << file.rdbuf();
    std::string line;
    while (std::getline(text, line, '\n')) {
        std::vector<std::string> words;
        size_t at = 0;
        while (at < line.size()) {
            size_t space = line.find(' ', at);
            if (space == std::string::npos) space = line.size();
            if (space > at) words.push_back(line.substr(at, space - at));
            at = space + 1;
        }
        if (words.size() < 2 || words[0] != "nameserver") continue;
        in_addr parsed{};
        if (inet_pton(AF_INET, words[1].c_str(), &parsed) == 1) return ntohl(parsed.s_addr);
    }
    return m_settings.fallbackResolver;
}

// --- housekeeping ---

void UserNetwork::housekeep() {
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        auto connection = it->second;
        connection->tick();
        if (connection->state() == TCPConnection::State::closed) {
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(m_waitingForRoom, [](const auto& c) { return c->state() == TCPConnection::State::closed; });
    auto current = now();
    std::erase_if(m_udpFlows, [current](const auto& entry) {
        auto idle = entry.first.remotePort == 53 ? std::chrono::seconds(10) : std::chrono::seconds(60);
        return current - entry.second->lastUsed > idle;
    });
    std::erase_if(m_pingFlows, [current](const auto& entry) {
        return current - entry.second->lastUsed > std::chrono::seconds(10);
    });
}

void UserNetwork::joinWaitingRoom(const std::shared_ptr<TCPConnection>& connection) {
    if (std::find(m_waitingForRoom.begin(), m_waitingForRoom.end(), connection) == m_waitingForRoom.end())
        m_waitingForRoom.push_back(connection);
}

void UserNetwork::drainWaitingRoom() {
    auto turn = std::move(m_waitingForRoom);
    m_waitingForRoom.clear();
    while (!turn.empty()) {
        std::vector<std::shared_ptr<TCPConnection>> next;
        for (auto& connection : turn) {
            if (connection->state() == TCPConnection::State::closed) continue;
            if (connection->sendToGuest(65536)) next.push_back(connection);
        }
        turn = std::move(next);
    }
}

void fuzzUserNetwork(std::span<const uint8_t> input) {
    if (input.empty()) return;
    UserNetwork::Settings settings;
    settings.runsTimer = false;
    settings.resolverFile = "/nonexistent";
    auto network = UserNetwork::create({0x52, 0x54, 0, 1, 2, 3}, settings);
    network->setRefuses([](uint32_t) { return true; });
    network->setAnswersDNS(false);
    size_t frames = 0;
    network->setDeliver([&frames](NetworkFrame) { ++frames; });
    bool offload = input[0] & 1;
    std::span<const uint8_t> rest = input.subspan(1);
    network->queue().sync([&] {
        while (rest.size() >= 2) {
            size_t length = std::min<size_t>(readUInt16BE(rest, 0), rest.size() - 2);
            network->handleFrame(rest.subspan(2, length), offload);
            rest = rest.subspan(2 + length);
        }
        network->housekeep();
    });
}

}  // namespace korvane
