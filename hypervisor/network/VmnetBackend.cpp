#include "hypervisor/network/VmnetBackend.h"

#include <unistd.h>

#include "hypervisor/network/Bytes.h"
#include "hypervisor/network/NetworkTrace.h"
#include "hypervisor/network/VmnetInterface.h"

namespace korvane {

std::shared_ptr<VmnetBackend> VmnetBackend::create(std::shared_ptr<VmnetInterface> interface, bool keepsLocal) {
    std::shared_ptr<VmnetBackend> backend(new VmnetBackend(std::move(interface), keepsLocal));
    std::weak_ptr<VmnetBackend> weak = backend;
    backend->m_interface->setReceiver([weak](std::vector<std::vector<uint8_t>> frames) {
        if (auto self = weak.lock()) self->receive(std::move(frames));
    });
    return backend;
}

VmnetBackend::VmnetBackend(std::shared_ptr<VmnetInterface> interface, bool keepsLocal)
    : m_interface(std::move(interface)),
      m_keepsLocal(keepsLocal),
      m_fitter(m_interface->maximumFrame()),
      m_deliver([](NetworkFrame) {}),
      m_flush([] {}),
      m_hasRoom([] { return true; }),
      m_isDrained([] { return true; }) {}

VmnetBackend::~VmnetBackend() = default;

void VmnetBackend::setDeliver(std::function<void(NetworkFrame)> deliver) {
    std::lock_guard guard(m_lock);
    m_deliver = deliver ? std::move(deliver) : [](NetworkFrame) {};
}

void VmnetBackend::setFlush(std::function<void()> flush) {
    std::lock_guard guard(m_lock);
    m_flush = flush ? std::move(flush) : [] {};
}

// Stored and never consulted: the card's deliver decides what to keep.
void VmnetBackend::setHasRoom(std::function<bool()> hasRoom) { m_hasRoom = std::move(hasRoom); }
void VmnetBackend::setIsDrained(std::function<bool()> isDrained) { m_isDrained = std::move(isDrained); }

void VmnetBackend::acceptForwarded(int descriptor, uint16_t) { ::close(descriptor); }

void VmnetBackend::stop() {
    std::lock_guard guard(m_lock);
    m_deliver = [](NetworkFrame) {};
    m_flush = [] {};
}

void VmnetBackend::receive(std::vector<std::vector<uint8_t>> frames) {
    for (auto& frame : frames) {
        m_fitter.clampMSS(frame);
        if (m_keepsLocal) FrameFitter::keepLocal(frame);
    }
    deliverToCard(std::move(frames), false);
}

void VmnetBackend::send(std::vector<uint8_t> buffer, size_t offset, bool) {
    m_queue.async([self = shared_from_this(), buffer = std::move(buffer), offset] { self->process(buffer, offset); });
}

void VmnetBackend::deliverToCard(std::vector<std::vector<uint8_t>> frames, bool areReplies) {
    std::function<void(NetworkFrame)> deliver;
    std::function<void()> flush;
    {
        std::lock_guard guard(m_lock);
        deliver = m_deliver;
        flush = m_flush;
    }
    for (auto& frame : frames) deliver({std::move(frame), areReplies});
    flush();
}

void VmnetBackend::process(const std::vector<uint8_t>& buffer, size_t offset) {
    if (buffer.size() < offset + 14) return;
    std::span<const uint8_t> header(buffer.data(), offset);
    std::vector<uint8_t> frame(buffer.begin() + long(offset), buffer.end());
    if (auto nak = FrameFitter::answerDHCP(frame, [this] { return m_interface->subnet(); })) {
        std::vector<std::vector<uint8_t>> replies;
        replies.push_back(std::move(*nak));
        deliverToCard(std::move(replies), true);
        return;  // the guest's request does not go to the network
    }
    auto sender = FrameFitter::senderAddress(frame);
    auto fitted = m_fitter.fitWithHeader(header, std::move(frame));
    if (sender && m_loggedAddresses.size() <= 3 && m_loggedAddresses.insert(*sender).second) {
        writeNetworkTrace("net", "the guest's address on the " + m_interface->mode().description() +
                                     " network: " + ipv4String(*sender));
    }
    if (!fitted.replies.empty()) deliverToCard(std::move(fitted.replies), true);
    for (auto& f : fitted.frames) m_outgoing.push_back(std::move(f));
    if (!m_isWriteScheduled && !m_outgoing.empty()) {
        m_isWriteScheduled = true;
        m_queue.async([self = shared_from_this()] {
            self->m_isWriteScheduled = false;
            auto frames = std::move(self->m_outgoing);
            self->m_outgoing.clear();
            self->m_interface->send(frames);
        });
    }
}

}  // namespace korvane
