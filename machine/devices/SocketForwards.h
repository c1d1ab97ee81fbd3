#pragma once
// A machine's socket forwards: a Unix socket on the host joined to a port of the guest's socket
// device. Toward the guest, the host listens at the path and each connection goes to the guest's
// port; toward the host, the guest connects to the port and each connection goes to the host's
// socket, but only to sockets the user allowed as targets.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/model/SharedFolder.h"

namespace virtualization {
class SocketDevice;
}

namespace brisel {

class ByteSplice;

class SocketForwards : public std::enable_shared_from_this<SocketForwards> {
public:
    static std::shared_ptr<SocketForwards> make(std::shared_ptr<virtualization::SocketDevice> device);
    ~SocketForwards();

    // Opens and closes forwards to match `forwards` (an empty list closes all). Answers a sentence for
    // each forward that could not be opened.
    std::vector<std::pair<SocketForward, std::string>> apply(const std::vector<SocketForward>& forwards);
    std::vector<SocketForward> active() const;
    size_t connectionCount() const;

private:
    struct Relay;
    explicit SocketForwards(std::shared_ptr<virtualization::SocketDevice> device);
    std::optional<std::string> open(const SocketForward& forward);
    void close(const SocketForward& forward);
    void join(int host, int guest);

    std::shared_ptr<virtualization::SocketDevice> m_device;
    mutable std::mutex m_lock;
    std::vector<std::pair<SocketForward, std::shared_ptr<Relay>>> m_relays;
    std::vector<std::shared_ptr<ByteSplice>> m_connections;
};

}  // namespace brisel
