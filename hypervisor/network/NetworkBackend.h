#pragma once
// What sits behind a network card: the card hands it the guest's frames and gives it four closures
// through which frames come back. Every operation returns at once and may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "hypervisor/network/NetworkFrame.h"

namespace korvane {

class NetworkBackend {
public:
    virtual ~NetworkBackend();

    virtual void setDeliver(std::function<void(NetworkFrame)> deliver) = 0;
    // Called after a batch of deliveries.
    virtual void setFlush(std::function<void()> flush) = 0;
    // False: the card holds too much; wait for roomAvailable.
    virtual void setHasRoom(std::function<bool()> hasRoom) = 0;
    // True when every frame delivered so far has reached the guest.
    virtual void setIsDrained(std::function<bool()> isDrained) = 0;

    // buffer holds the virtio-net header followed by the Ethernet frame starting at offset; it is
    // the backend's from now on.
    virtual void send(std::vector<uint8_t> buffer, size_t offset, bool segmentationOffload) = 0;
    // The link went down: forget every connection and flow.
    virtual void reset() = 0;
    virtual void roomAvailable() = 0;
    // A host socket accepted for a port forward; the backend owns and closes it.
    virtual void acceptForwarded(int descriptor, uint16_t guestPort) = 0;
    // The card no longer uses this backend.
    virtual void stop() = 0;
};

}  // namespace korvane
