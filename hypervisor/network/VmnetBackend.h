#pragma once
// Joins a network card to a started host interface: the guest's frames are fitted and written to the
// interface, the interface's frames go to the card, a guest that asks for an address of another
// network gets a DHCPNAK, and the local card's replies lose their routes and name servers.
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "hypervisor/network/FrameFitter.h"
#include "hypervisor/network/NetworkBackend.h"
#include "platform/dispatch/Queue.h"

namespace korvane {

class VmnetInterface;

class VmnetBackend final : public NetworkBackend, public std::enable_shared_from_this<VmnetBackend> {
public:
    static std::shared_ptr<VmnetBackend> create(std::shared_ptr<VmnetInterface> interface, bool keepsLocal);
    ~VmnetBackend() override;

    void setDeliver(std::function<void(NetworkFrame)> deliver) override;
    void setFlush(std::function<void()> flush) override;
    void setHasRoom(std::function<bool()> hasRoom) override;
    void setIsDrained(std::function<bool()> isDrained) override;
    void send(std::vector<uint8_t> buffer, size_t offset, bool segmentationOffload) override;
    void reset() override {}
    void roomAvailable() override {}
    void acceptForwarded(int descriptor, uint16_t guestPort) override;
    void stop() override;

    const FrameFitter& fitter() const { return m_fitter; }
    const dispatch::Queue& queue() const { return m_queue; }

private:
    VmnetBackend(std::shared_ptr<VmnetInterface> interface, bool keepsLocal);
    void receive(std::vector<std::vector<uint8_t>> frames);
    void process(const std::vector<uint8_t>& buffer, size_t offset);
    // Hands frames to the card, then flushes; replies are the backend's own IPv4 answers.
    void deliverToCard(std::vector<std::vector<uint8_t>> frames, bool areReplies);

    std::shared_ptr<VmnetInterface> m_interface;
    bool m_keepsLocal;
    FrameFitter m_fitter;
    std::mutex m_lock;  // guards the card's deliver and flush
    std::function<void(NetworkFrame)> m_deliver;
    std::function<void()> m_flush;
    std::function<bool()> m_hasRoom;
    std::function<bool()> m_isDrained;
    dispatch::Queue m_queue{"Korvane vmnet backend"};
    std::vector<std::vector<uint8_t>> m_outgoing;  // on the queue
    bool m_isWriteScheduled = false;               // on the queue
    std::set<uint32_t> m_loggedAddresses;          // on the queue
};

}  // namespace korvane
