#include "hypervisor/network/VirtioNet.h"

#include <mutex>
#include <utility>

#include "hypervisor/network/Bytes.h"
#include "hypervisor/network/NetworkBackend.h"
#include "hypervisor/network/NetworkTrace.h"
#include "hypervisor/network/VmnetBackend.h"
#include "hypervisor/device/StateRecord.h"

namespace korvane {

namespace {

// Offsets in an Ethernet frame (after the device header) of what the card learns the sender from.
constexpr size_t etherTypeOffset = 12;
constexpr size_t ipv4SourceOffset = 14 + 12;
constexpr size_t arpSenderAddressOffset = 14 + 14;
constexpr uint16_t etherTypeIPv4 = 0x0800, etherTypeARP = 0x0806;

constexpr size_t ipv4HeaderEnd = 14 + 20, arpPacketEnd = 14 + 28;

// The IPv4 address the guest sends from, when the frame holds a whole IPv4 header or ARP packet.
uint32_t senderAddress(std::span<const uint8_t> frame) {
    uint16_t type = readUInt16BE(frame, etherTypeOffset);
    if (type == etherTypeIPv4 && frame.size() >= ipv4HeaderEnd) return readUInt32BE(frame, ipv4SourceOffset);
    if (type == etherTypeARP && frame.size() >= arpPacketEnd) return readUInt32BE(frame, arpSenderAddressOffset);
    return 0;
}

uint16_t littleEndian16(std::span<const uint8_t> bytes, size_t offset) {
    return uint16_t(bytes[offset] | bytes[offset + 1] << 8);
}

}  // namespace

std::optional<VirtioNet::Header> VirtioNet::Header::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < size) return std::nullopt;
    Header header;
    header.flags = bytes[0];
    header.gsoType = bytes[1];
    header.headerLength = littleEndian16(bytes, 2);
    header.gsoSize = littleEndian16(bytes, 4);
    header.checksumStart = littleEndian16(bytes, 6);
    header.checksumOffset = littleEndian16(bytes, 8);
    header.bufferCount = littleEndian16(bytes, 10);
    return header;
}

void VirtioNet::Header::write(uint8_t* into) const {
    const uint16_t fields[] = {headerLength, gsoSize, checksumStart, checksumOffset, bufferCount};
    into[0] = flags;
    into[1] = gsoType;
    for (size_t i = 0; i < 5; ++i) {
        into[2 + 2 * i] = uint8_t(fields[i]);
        into[3 + 2 * i] = uint8_t(fields[i] >> 8);
    }
}

// What the backend's closures hold: the card, until it goes away.
struct VirtioNet::Link {
    std::mutex lock;
    VirtioNet* card = nullptr;

    // Runs `body` on the card under the card's lock; does nothing once the card is gone.
    template <class Body>
    static void withCard(const std::weak_ptr<Link>& weak, Body body) {
        auto link = weak.lock();
        if (!link) return;
        std::lock_guard linkGuard(link->lock);
        if (!link->card) return;
        std::lock_guard guard(link->card->lock);
        body(*link->card);
    }
};

VirtioNet::VirtioNet(MAC mac, bool isConnected, std::shared_ptr<NetworkBackend> backend, GuestMemory memory)
    : VirtioPCIDevice(1, 0x020000, offeredFeatures, {256, 256, 64}, memory),
      mac(mac),
      m_link(std::make_shared<Link>()),
      m_network(backend),
      m_isConnected(isConnected) {
    m_link->card = this;
    attachBackend(backend);
}

VirtioNet::~VirtioNet() {
    std::lock_guard guard(m_link->lock);
    m_link->card = nullptr;
}

VirtioNet::MAC VirtioNet::macAddress(std::string_view identity) {
    uint64_t h = 0xcbf29ce484222325;
    for (char c : identity) {
        h ^= uint8_t(c);
        h *= 0x100000001b3;
    }
    return {0x52, 0x54, 0x00, uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
}

void VirtioNet::attachBackend(const std::shared_ptr<NetworkBackend>& backend) {
    std::weak_ptr<Link> weak = m_link;
    backend->setDeliver([weak](NetworkFrame frame) {
        Link::withCard(weak, [&](VirtioNet& card) { card.queueFrame(std::move(frame)); });
    });
    backend->setFlush([weak] { Link::withCard(weak, [](VirtioNet& card) { card.fillReceiveQueue(); }); });
    backend->setHasRoom([weak] {
        bool hasRoom = true;  // a card that is gone takes (and drops) everything
        Link::withCard(weak, [&](VirtioNet& card) {
            if (card.m_isConnected && card.m_pendingBytes >= fullLevel) {
                card.m_isFull = true;
                hasRoom = false;
            }
        });
        return hasRoom;
    });
    backend->setIsDrained([weak] {
        bool isDrained = true;
        Link::withCard(weak, [&](VirtioNet& card) { isDrained = card.m_pendingStart == card.m_pending.size(); });
        return isDrained;
    });
}

void VirtioNet::queueFrame(NetworkFrame frame) {
    if (!m_isConnected) return;
    if (m_pendingBytes + frame.bytes.size() > hardLimit) return;
    m_pendingBytes += frame.bytes.size();
    m_pending.push_back(std::move(frame));
}

void VirtioNet::fillReceiveQueue() {
    if (isHoldingHostInput) return;
    bool guestChecksum = driverFeatures() & featureGuestChecksum;
    std::vector<UsedElement> used;
    std::vector<uint8_t> bytes;
    while (m_pendingStart < m_pending.size()) {
        auto chain = queue(0);
        if (!chain) break;
        const NetworkFrame& frame = m_pending[m_pendingStart];
        Header header;
        header.flags = guestChecksum && frame.isIPv4 ? Header::flagDataValid : 0;
        header.bufferCount = 1;  // no merged buffers
        bytes.assign(Header::size, 0);
        header.write(bytes.data());
        bytes.insert(bytes.end(), frame.bytes.begin(), frame.bytes.end());
        // A chain too small gets what fits; there are no merged buffers.
        uint32_t written = chain->scatter(bytes, memory);
        used.push_back({chain->head, written});
        m_received += frame.bytes.size();
        m_pendingBytes -= frame.bytes.size();
        ++m_pendingStart;
    }
    if (m_pendingStart == m_pending.size()) {
        m_pending.clear();
        m_pendingStart = 0;
    } else if (m_pendingStart > 256) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(m_pendingStart));
        m_pendingStart = 0;
    }
    if (!used.empty()) signalQueue(0, used);
    if (m_isFull && m_pendingBytes <= roomLevel) {
        m_isFull = false;
        m_network->roomAvailable();
    }
}

void VirtioNet::discardPending() {
    m_pending.clear();
    m_pendingStart = 0;
    m_pendingBytes = 0;
    if (m_isFull) {
        m_isFull = false;
        m_network->roomAvailable();
    }
}

uint64_t VirtioNet::readDeviceConfig(uint64_t offset, int width) {
    uint8_t layout[12] = {};
    std::copy(mac.begin(), mac.end(), layout);
    layout[6] = m_isConnected ? 1 : 0;  // VIRTIO_NET_S_LINK_UP
    layout[8] = 1;                      // one queue pair
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        uint64_t at = offset + uint64_t(i);
        if (at < sizeof layout) value |= uint64_t(layout[at]) << (8 * i);
    }
    return value;
}

void VirtioNet::resetDevice() { discardPending(); }

void VirtioNet::deviceReady() {
    std::lock_guard guard(lock);
    fillReceiveQueue();
}

void VirtioNet::handleQueue(int index) {
    if (index == 1) {
        transmit();
    } else if (index == 2) {
        control();
    } else {
        std::lock_guard guard(lock);
        fillReceiveQueue();
    }
}

void VirtioNet::transmit() {
    std::vector<UsedElement> used;
    for (;;) {
        std::optional<VirtioChain> chain;
        {
            std::lock_guard guard(lock);
            chain = queue(1);
        }
        if (!chain) break;
        used.push_back({chain->head, 0});
        uint64_t length = 0;
        for (const GuestBuffer& buffer : chain->readable) length += buffer.length;
        if (length > largestTransmitChain) {
            std::lock_guard guard(lock);
            if (m_droppedOversized++ == 0 || trace)
                writeNetworkTrace("net", "dropped a frame of " + std::to_string(length) + " bytes from the guest");
            continue;
        }
        std::vector<uint8_t> bytes = chain->gather(memory);
        std::optional<Header> header = Header::parse(bytes);
        if (!header || bytes.size() == Header::size) continue;
        uint32_t address = senderAddress(std::span<const uint8_t>(bytes).subspan(Header::size));
        std::shared_ptr<NetworkBackend> backend;
        {
            std::lock_guard guard(lock);
            if (!m_isConnected) continue;
            if (address != 0) m_sender = address;
            backend = m_network;
        }
        if (trace) writeNetworkTrace("net", "guest sent " + std::to_string(bytes.size() - Header::size) + " bytes");
        bool segmentation = (header->gsoType & Header::gsoTypeMask) != 0;
        backend->send(std::move(bytes), Header::size, segmentation);
    }
    if (!used.empty()) signalQueue(1, used);
}

void VirtioNet::control() {
    for (;;) {
        std::lock_guard guard(lock);
        auto chain = queue(2);
        if (!chain) break;
        uint32_t length = 0;
        for (const GuestBuffer& buffer : chain->writable) {
            uint8_t* at = memory.pointer(buffer.address, buffer.length);
            if (!at) break;
            if (buffer.length == 0) continue;
            *at = 0;  // VIRTIO_NET_OK: every command is acknowledged and has no effect
            length = 1;
            break;
        }
        UsedElement element{chain->head, length};
        signalQueue(2, std::span<const UsedElement>(&element, 1));
    }
}

void VirtioNet::setNetwork(std::shared_ptr<NetworkBackend> backend) {
    attachBackend(backend);
    std::shared_ptr<NetworkBackend> old;
    {
        std::lock_guard guard(lock);
        old = std::exchange(m_network, backend);
        m_sender.reset();
        discardPending();
    }
    old->stop();
}

bool VirtioNet::setConnected(bool connected, bool notify) {
    std::shared_ptr<NetworkBackend> toReset;
    {
        std::lock_guard guard(lock);
        if (m_isConnected == connected) return false;
        m_isConnected = connected;
        if (!connected) {
            m_sender.reset();
            toReset = m_network;
        }
        discardPending();
    }
    if (toReset) toReset->reset();
    if (notify) {
        std::lock_guard guard(lock);
        signalConfigurationChange();
    }
    return true;
}

bool VirtioNet::isConnected() const {
    std::lock_guard guard(lock);
    return m_isConnected;
}

std::shared_ptr<NetworkBackend> VirtioNet::network() const {
    std::lock_guard guard(lock);
    return m_network;
}

std::optional<uint32_t> VirtioNet::sender() const {
    std::lock_guard guard(lock);
    return m_sender;
}

uint64_t VirtioNet::received() const {
    std::lock_guard guard(lock);
    return m_received;
}

bool VirtioNet::wasOnVmnet() const {
    std::lock_guard guard(lock);
    return m_wasOnVmnet;
}

uint64_t VirtioNet::droppedOversizedFrames() const {
    std::lock_guard guard(lock);
    return m_droppedOversized;
}

namespace {
// Records from before the link state and backend were saved lack them: connected, not on vmnet.
struct SavedCard {
    VirtioPCIDevice::TransportState transport;
    bool connected = true;
    bool vmnet = false;
    template <class Coder>
    void code(Coder& c) {
        c.field("transport", transport);
        c.fieldOr("connected", connected);
        c.fieldOr("vmnet", vmnet);
    }
};
}  // namespace

std::vector<uint8_t> VirtioNet::saveState() {
    SavedCard saved;
    {
        std::lock_guard guard(lock);
        saved.connected = m_isConnected;
        saved.vmnet = dynamic_cast<VmnetBackend*>(m_network.get()) != nullptr;
        saved.transport = transportState();
    }
    return saveRecord(saved);
}

void VirtioNet::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<SavedCard>(data, "network card");
    std::lock_guard guard(lock);
    restoreTransportState(saved.transport);
    m_isConnected = saved.connected;
    m_wasOnVmnet = saved.vmnet;
}

}  // namespace korvane
