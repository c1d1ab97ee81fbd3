#pragma once
// One connected host datagram socket of the user-mode network (a UDP flow or a ping flow), read on
// the network's queue. Releasing the flow stops its watch and closes the socket.
#include <chrono>
#include <memory>

#include "hypervisor/network/EventQueue.h"

namespace korvane {

class UDPFlow {
public:
    UDPFlow(int descriptor, std::chrono::steady_clock::time_point now) : descriptor(descriptor), lastUsed(now) {}
    ~UDPFlow();
    UDPFlow(const UDPFlow&) = delete;
    UDPFlow& operator=(const UDPFlow&) = delete;

    int descriptor;
    std::unique_ptr<EventQueue::Watch> source;
    std::chrono::steady_clock::time_point lastUsed;
};

}  // namespace korvane
