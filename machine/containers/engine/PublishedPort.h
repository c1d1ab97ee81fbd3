#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brisel::containers {

class ContainerAgent;

// One published port of a container on this machine: a listening socket per host address, each
// TCP connection relayed into the container VM through the agent's PROXY command, each UDP client
// through a UDP command of its own with its datagrams framed by a 2-byte big-endian length.
class PublishedPort : public std::enable_shared_from_this<PublishedPort> {
public:
    // The address inside the VM to relay to; none once the container has left its networks.
    using Target = std::function<std::optional<std::string>()>;

    // Listens on the host addresses of `hostIP` (empty, "127.0.0.1" or "localhost": both loopback
    // addresses; "0.0.0.0": both wildcards) at `port` (0: one port the system chooses for all).
    // ContainerError 500 when an address can't be listened on; nothing stays open then.
    static std::shared_ptr<PublishedPort> open(const std::string& hostIP, int port, bool udp,
                                               std::shared_ptr<const ContainerAgent> agent, int containerPort, Target target);
    ~PublishedPort();

    // A bound socket for one address; TCP sockets listen. UDP sockets never share their port.
    static int openSocket(const std::string& address, int port, bool udp);
    static std::vector<std::string> hostAddresses(const std::string& hostIP);

    int port() const { return m_port; }
    bool udp() const { return m_udp; }
    // True when this call closed the port. Connections in progress are cut.
    bool close();
    // Closes every port and returns once the UDP ones have released their sockets.
    static void closeAll(const std::vector<std::shared_ptr<PublishedPort>>& ports);

private:
    PublishedPort(bool udp, std::shared_ptr<const ContainerAgent> agent, int containerPort, Target target);
    void start();
    void acceptLoop(int descriptor);
    void relayConnection(int connection);
    void datagramLoop(int descriptor);

    const bool m_udp;
    std::shared_ptr<const ContainerAgent> m_agent;
    const int m_containerPort;
    Target m_target;
    int m_port = 0;
    std::vector<int> m_descriptors;
    std::mutex m_lock;
    bool m_closed = false;
    std::set<int> m_relays;
    // The UDP loops still running; close waits for them.
    std::condition_variable m_loopsEnded;
    int m_udpLoops = 0;
};

// Copies bytes both ways between two descriptors until both directions have ended.
void relayBothWays(int first, int second);

}  // namespace brisel::containers
