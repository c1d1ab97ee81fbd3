#pragma once
// One connected host datagram socket of the user-mode network (a UDP flow or a ping flow), read on
// the network's queue. Releasing the flow stops its watch and closes the socket.
#include <optional>

#include "platform/dispatch/ReadSource.h"

namespace korvane {

class UDPFlow {
public:
    UDPFlow(int descriptor, dispatch::Time now) : descriptor(descriptor), lastUsed(now) {}
    ~UDPFlow();
    UDPFlow(const UDPFlow&) = delete;
    UDPFlow& operator=(const UDPFlow&) = delete;

    int descriptor;
    std::optional<dispatch::ReadSource> source;
    dispatch::Time lastUsed;
};

}  // namespace korvane
