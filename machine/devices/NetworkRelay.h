#pragma once
// Moves a machine's network frames between its card's file-handle attachment (one end of a local
// datagram socket pair, one frame a datagram) and a started vmnet interface, on a serial queue of its
// own. The interface can be swapped while the machine runs; the attachment stays the same object.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "hypervisor/network/FrameFitter.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadSource.h"

namespace korvane {
class VmnetInterface;
}
namespace virtualization {
class FileHandleNetworkAttachment;
}

namespace brisel {

class NetworkRelay : public std::enable_shared_from_this<NetworkRelay> {
public:
    // Carries the system's error text.
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Takes over the caller's reference to the interface. On failure it keeps nothing and leaves the
    // interface running for the caller to stop.
    static std::shared_ptr<NetworkRelay> start(std::shared_ptr<korvane::VmnetInterface> interface, bool keepsLocal);
    ~NetworkRelay();

    const std::shared_ptr<virtualization::FileHandleNetworkAttachment>& attachment() const { return m_attachment; }
    // The IPv4 address (host byte order) the guest last sent from.
    std::optional<uint32_t> sender() const;
    // The largest frame of the current interface (read on the relay's queue).
    int maximumFrame() const;

    // Puts a started interface in place of the current one; the old one is stopped. After stop, the
    // new interface is stopped instead.
    void replaceInterface(std::shared_ptr<korvane::VmnetInterface> interface);
    void stop();

private:
    NetworkRelay(std::shared_ptr<korvane::VmnetInterface> interface, bool keepsLocal, int descriptor,
                 std::shared_ptr<virtualization::FileHandleNetworkAttachment> attachment);
    void listen(const std::shared_ptr<korvane::VmnetInterface>& interface);
    void readFromGuest();
    void toGuest(std::vector<std::vector<uint8_t>> frames, bool keepLocal);

    dispatch::Queue m_queue{"Brisel network relay"};
    std::shared_ptr<korvane::VmnetInterface> m_interface;  // on the queue
    bool m_keepsLocal;
    bool m_isStopped = false;  // on the queue
    int m_descriptor;          // the relay's end of the pair
    std::shared_ptr<virtualization::FileHandleNetworkAttachment> m_attachment;
    std::optional<dispatch::ReadSource> m_source;
    korvane::FrameFitter m_fitter;  // on the queue
    std::set<uint32_t> m_loggedAddresses;
    mutable std::mutex m_senderLock;
    std::optional<uint32_t> m_sender;
};

}  // namespace brisel
