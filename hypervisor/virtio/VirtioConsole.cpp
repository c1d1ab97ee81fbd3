#include "hypervisor/virtio/VirtioConsole.h"

#include "hypervisor/virtio/AgentChannel.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/device/Trace.h"

#include <cstring>

namespace korvane {

namespace {
enum Event : uint16_t { DEVICE_READY = 0, PORT_ADD = 1, PORT_READY = 3, PORT_OPEN = 6, PORT_NAME = 7 };
constexpr uint64_t multiportFeature = 1u << 1;
constexpr int controlReceiveQueue = 2, controlTransmitQueue = 3;
}  // namespace

struct VirtioConsole::Port {
    uint32_t id = 0;
    std::string name;
    std::shared_ptr<AgentChannel> channel;
    std::vector<std::vector<uint8_t>> dataPending;
    size_t nextPiece = 0;
    bool guestOpen = false;
    std::mutex transmitLock;

    int receiveQueue() const { return int(2 * id + 2); }
    int transmitQueue() const { return int(2 * id + 3); }
    void close() {
        guestOpen = false;
        dataPending.clear();
        nextPiece = 0;
    }
};

VirtioConsole::VirtioConsole(GuestMemory memory)
    : VirtioPCIDevice(3, 0x078000, multiportFeature, {256, 256, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}, memory) {}

std::shared_ptr<VirtioConsole> VirtioConsole::create(GuestMemory memory, std::shared_ptr<AgentChannel> agent,
                                                     std::shared_ptr<AgentChannel> signIn,
                                                     std::shared_ptr<AgentChannel> appsOnMacEvents,
                                                     std::shared_ptr<AgentChannel> appsOnMacCommands) {
    std::shared_ptr<VirtioConsole> console(new VirtioConsole(memory));
    std::shared_ptr<AgentChannel> channels[4] = {agent, signIn, appsOnMacEvents, appsOnMacCommands};
    for (uint32_t i = 0; i < 4; ++i) {
        auto port = std::make_unique<Port>();
        port->id = i + 1;
        port->name = portNames[i];
        port->channel = channels[i] ? channels[i] : std::make_shared<AgentChannel>();
        console->m_ports.push_back(std::move(port));
    }
    // The sign-in port carries passwords: its lines are never traced with their text.
    console->m_ports[1]->channel->setTracesLineText(false);
    console->bindChannels();
    return console;
}

VirtioConsole::~VirtioConsole() = default;

void VirtioConsole::bindChannels() {
    std::weak_ptr<VirtioConsole> weak = weak_from_this();
    for (size_t i = 0; i < m_ports.size(); ++i) {
        m_ports[i]->channel->bind([weak, i](std::vector<uint8_t> bytes) {
            auto console = weak.lock();
            if (!console) return;
            std::lock_guard guard(console->lock);
            console->enqueueData(*console->m_ports[i], bytes);
        });
    }
}

VirtioConsole::Port* VirtioConsole::port(uint32_t id) const {
    for (const auto& p : m_ports)
        if (p->id == id) return p.get();
    return nullptr;
}

std::shared_ptr<AgentChannel> VirtioConsole::channel(uint32_t id) const {
    Port* p = port(id);
    return p ? p->channel : nullptr;
}

bool VirtioConsole::isPortOpen(uint32_t id) const {
    std::lock_guard guard(lock);
    Port* p = port(id);
    return p && p->guestOpen;
}

uint64_t VirtioConsole::readDeviceConfig(uint64_t offset, int) { return offset == 4 ? 8 : 0; }

void VirtioConsole::resetDevice() {
    m_controlPending.clear();
    for (auto& p : m_ports) p->close();
}

void VirtioConsole::deviceReady() {
    std::lock_guard guard(lock);
    deliverPending();
}

void VirtioConsole::handleQueue(int index) {
    if (index == controlTransmitQueue) {
        handleControlQueue();
        return;
    }
    for (auto& p : m_ports) {
        if (index == p->transmitQueue()) {
            drainTransmit(*p);
            return;
        }
    }
    bool receive = index == controlReceiveQueue;
    for (auto& p : m_ports) receive = receive || index == p->receiveQueue();
    std::lock_guard guard(lock);
    if (receive) {
        deliverPending();
        return;
    }
    // Queues that carry nothing (port 0, ports past 4): buffers come back at once, unused.
    while (auto chain = queue(index)) complete(index, chain->head, 0);
}

void VirtioConsole::handleControlQueue() {
    for (;;) {
        std::optional<VirtioChain> chain;
        {
            std::lock_guard guard(lock);
            chain = queue(controlTransmitQueue);
        }
        if (!chain) return;
        std::vector<uint8_t> message = chain->gather(memory);
        complete(controlTransmitQueue, chain->head, 0);
        if (message.size() >= 8) handleControl(message);
    }
}

void VirtioConsole::appendControl(uint32_t id, uint16_t event, uint16_t value, const std::string& payload) {
    std::vector<uint8_t> message(8 + payload.size());
    std::memcpy(message.data(), &id, 4);
    std::memcpy(message.data() + 4, &event, 2);
    std::memcpy(message.data() + 6, &value, 2);
    std::memcpy(message.data() + 8, payload.data(), payload.size());
    m_controlPending.push_back(std::move(message));
}

void VirtioConsole::handleControl(const std::vector<uint8_t>& message) {
    uint32_t id;
    uint16_t event, value;
    std::memcpy(&id, message.data(), 4);
    std::memcpy(&event, message.data() + 4, 2);
    std::memcpy(&value, message.data() + 6, 2);
    Port* target = port(id);
    switch (event) {
    case DEVICE_READY:
        if (value != 1) return;
        for (auto& p : m_ports) {
            std::lock_guard guard(lock);
            appendControl(p->id, PORT_ADD, 0);
            deliverPending();
        }
        return;
    case PORT_READY:
        if (value != 1 || !target) return;
        {
            std::lock_guard guard(lock);
            appendControl(target->id, PORT_NAME, 1, target->name);
            deliverPending();
        }
        {
            std::lock_guard guard(lock);
            appendControl(target->id, PORT_OPEN, 1);
            deliverPending();
        }
        return;
    case PORT_OPEN: {
        if (!target) return;
        bool open = value == 1;
        {
            std::lock_guard guard(lock);
            if (open)
                target->guestOpen = true;
            else
                target->close();
        }
        target->channel->setPortOpen(open, false);
        return;
    }
    default: return;
    }
}

void VirtioConsole::drainTransmit(Port& p) {
    std::lock_guard transmitGuard(p.transmitLock);
    for (;;) {
        std::optional<VirtioChain> chain;
        {
            std::lock_guard guard(lock);
            chain = queue(p.transmitQueue());
        }
        if (!chain) return;
        std::vector<uint8_t> bytes = chain->gather(memory);
        complete(p.transmitQueue(), chain->head, 0);
        p.channel->receive(bytes);
    }
}

void VirtioConsole::enqueueData(Port& p, std::span<const uint8_t> bytes) {
    if (!p.guestOpen) {
        if (traceEnabled("agent"))
            writeTrace("agent", "dropped " + std::to_string(bytes.size()) + " bytes: " + p.name + " isn't open");
        return;
    }
    for (size_t at = 0; at < bytes.size(); at += pieceSize) {
        auto piece = bytes.subspan(at, std::min(pieceSize, bytes.size() - at));
        p.dataPending.emplace_back(piece.begin(), piece.end());
    }
    deliverPending();
}

void VirtioConsole::deliverPending() {
    std::lock_guard guard(lock);
    if (isHoldingHostInput) return;
    while (!m_controlPending.empty()) {
        auto chain = queue(controlReceiveQueue);
        if (!chain) break;
        std::vector<uint8_t> message = std::move(m_controlPending.front());
        m_controlPending.pop_front();
        complete(controlReceiveQueue, chain->head, chain->scatter(message, memory));
    }
    for (auto& p : m_ports) {
        while (p->nextPiece < p->dataPending.size()) {
            auto chain = queue(p->receiveQueue());
            if (!chain) break;
            uint64_t capacity = chain->writableLength();
            std::vector<uint8_t>& piece = p->dataPending[p->nextPiece];
            std::vector<uint8_t> send;
            if (capacity >= piece.size()) {
                send = std::move(piece);
                piece.clear();
                ++p->nextPiece;
            } else if (capacity > 0) {
                send.assign(piece.begin(), piece.begin() + std::ptrdiff_t(capacity));
                piece.erase(piece.begin(), piece.begin() + std::ptrdiff_t(capacity));
            }
            uint32_t copied = send.empty() ? 0 : chain->scatter(send, memory);
            complete(p->receiveQueue(), chain->head, copied);
        }
        if (p->nextPiece >= p->dataPending.size()) {
            p->dataPending.clear();
            p->nextPiece = 0;
        } else if (p->nextPiece > pieceSize) {
            p->dataPending.erase(p->dataPending.begin(), p->dataPending.begin() + std::ptrdiff_t(p->nextPiece));
            p->nextPiece = 0;
        }
    }
}

void VirtioConsole::detach(bool guestGone) {
    for (auto& p : m_ports) p->channel->unbind();
    if (!guestGone) return;
    std::vector<Port*> closed;
    {
        std::lock_guard guard(lock);
        for (auto& p : m_ports) {
            if (!p->guestOpen) continue;
            p->close();
            closed.push_back(p.get());
        }
    }
    for (Port* p : closed) p->channel->setPortOpen(false, true);
}

namespace {
// Records from before the sign-in port, the other ports and the legacy agent lack them.
struct SavedConsole {
    VirtioPCIDevice::TransportState transport;
    bool guestOpen = false, signInOpen = false, legacyAgent = false;
    std::vector<std::string> otherPortsOpen;
    template <class Coder>
    void code(Coder& c) {
        c.field("transport", transport);
        c.field("guestOpen", guestOpen);
        c.fieldOr("signInOpen", signInOpen);
        c.fieldOr("otherPortsOpen", otherPortsOpen);
        c.fieldOr("legacyAgent", legacyAgent);
    }
};
}  // namespace

std::vector<uint8_t> VirtioConsole::saveState() {
    SavedConsole saved;
    saved.legacyAgent = m_ports[0]->channel->legacyAgent();
    {
        std::lock_guard guard(lock);
        saved.transport = transportState();
        saved.guestOpen = m_ports[0]->guestOpen;
        saved.signInOpen = m_ports[1]->guestOpen;
        for (size_t i = 2; i < m_ports.size(); ++i)
            if (m_ports[i]->guestOpen) saved.otherPortsOpen.push_back(m_ports[i]->name);
    }
    return saveRecord(saved);
}

void VirtioConsole::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<SavedConsole>(data, "console");
    const auto& transport = saved.transport;
    bool agentOpen = saved.guestOpen, signInOpen = saved.signInOpen, legacyAgent = saved.legacyAgent;
    const std::vector<std::string>& otherNames = saved.otherPortsOpen;

    bool open[4];
    {
        std::lock_guard guard(lock);
        restoreTransportState(transport);
        m_ports[0]->guestOpen = agentOpen;
        m_ports[1]->guestOpen = signInOpen;
        for (size_t i = 2; i < m_ports.size(); ++i)
            m_ports[i]->guestOpen = std::find(otherNames.begin(), otherNames.end(), m_ports[i]->name) != otherNames.end();
        for (size_t i = 0; i < 4; ++i) open[i] = m_ports[i]->guestOpen;
    }
    m_ports[0]->channel->setLegacyAgent(legacyAgent);
    if (open[0]) m_ports[0]->channel->resumeAfterRestore(true);
    if (open[1]) m_ports[1]->channel->resumeAfterRestore(true);
    for (size_t i = 2; i < 4; ++i)
        if (open[i] && m_ports[i]->channel->onConnection) m_ports[i]->channel->onConnection(true);
}

}  // namespace korvane
