#pragma once
// A real Linux network stack as the guest: a TAP device with virtio-net headers, moved into a network
// namespace made for the test, whose frames are pumped to and from a NetworkBackend. Needs root.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hypervisor/network/NetworkBackend.h"

namespace korvane::test {

// Runs a shell command; returns its exit status and fills output with what it printed.
inline int shell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NetworkNamespace {
public:
    NetworkNamespace() {
        static std::atomic<int> counter{0};
        name = "brisel-net-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        ok = shell("ip netns add " + name) == 0 && shell(exec("ip link set lo up")) == 0;
    }
    ~NetworkNamespace() { shell("ip netns pids " + name + " | xargs -r kill; ip netns del " + name); }
    // The command run inside the namespace.
    std::string exec(const std::string& command) const { return "ip netns exec " + name + " sh -c '" + command + "'"; }
    int run(const std::string& command, std::string* output = nullptr) const { return shell(exec(command), output); }

    std::string name;
    bool ok = false;
};

class TapGuest {
public:
    static constexpr const char* mac = "52:54:00:12:34:56";

    // offloads: let the guest stack hand over partial checksums and TCP segments up to 64 KiB.
    TapGuest(const NetworkNamespace& space, std::shared_ptr<NetworkBackend> backend, bool offloads)
        : m_backend(std::move(backend)) {
        if (!makeDevice(space, offloads)) return;
        m_backend->setDeliver([this](NetworkFrame frame) { writeFrame(frame.bytes, frame.isIPv4); });
        ::pipe2(m_stop, O_CLOEXEC);
        m_pump = std::thread([this] { pump(); });
        ok = true;
    }

    // Joined to a datagram socket that carries one Ethernet frame per datagram (the sandbox's).
    TapGuest(const NetworkNamespace& space, int datagrams) : m_datagrams(datagrams) {
        if (!makeDevice(space, false)) return;
        ::pipe2(m_stop, O_CLOEXEC);
        m_pump = std::thread([this] { pump(); });
        ok = true;
    }

    ~TapGuest() {
        if (m_pump.joinable()) {
            [[maybe_unused]] ssize_t n = ::write(m_stop[1], "x", 1);
            m_pump.join();
        }
        if (m_backend) {
            m_backend->setDeliver(nullptr);
            m_backend->stop();
        }
        {
            // A backend may still be delivering a frame it took before it was stopped.
            std::lock_guard guard(m_writeLock);
            if (m_fd >= 0) ::close(m_fd);
            m_fd = -1;
        }
        if (m_stop[0] >= 0) {
            ::close(m_stop[0]);
            ::close(m_stop[1]);
        }
    }

    std::string device;
    bool ok = false;

private:
    bool makeDevice(const NetworkNamespace& space, bool offloads) {
        static std::atomic<int> counter{0};
        device = "btap" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
        m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (m_fd < 0) return false;
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
        std::snprintf(request.ifr_name, IFNAMSIZ, "%s", device.c_str());
        if (ioctl(m_fd, TUNSETIFF, &request) != 0) return false;
        int headerSize = 12;
        if (ioctl(m_fd, TUNSETVNETHDRSZ, &headerSize) != 0) return false;
        unsigned offload = offloads ? (TUN_F_CSUM | TUN_F_TSO4) : 0;
        if (ioctl(m_fd, TUNSETOFFLOAD, offload) != 0) return false;
        if (shell("ip link set " + device + " netns " + space.name) != 0) return false;
        return space.run("ip link set " + device + " address " + mac + " mtu 1500 up") == 0;
    }

    void writeFrame(const std::vector<uint8_t>& frame, bool checksumsValid) {
        uint8_t header[12] = {};
        header[0] = checksumsValid ? 2 : 0;
        header[10] = 1;
        iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t*>(frame.data()), frame.size()}};
        std::lock_guard guard(m_writeLock);
        if (m_fd < 0) return;
        [[maybe_unused]] ssize_t n = ::writev(m_fd, parts, 2);
    }

    void pump() {
        std::vector<uint8_t> buffer(65536 + 12);
        for (;;) {
            pollfd p[3] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}, {m_datagrams, POLLIN, 0}};
            if (::poll(p, m_datagrams >= 0 ? 3 : 2, -1) < 0) continue;
            if (p[1].revents) return;
            if (m_datagrams >= 0 && (p[2].revents & POLLIN)) {
                ssize_t n = ::recv(m_datagrams, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) writeFrame(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), false);
            }
            if (!(p[0].revents & POLLIN)) continue;
            ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n < 12) continue;
            if (m_datagrams >= 0) {
                [[maybe_unused]] ssize_t sent = ::send(m_datagrams, buffer.data() + 12, size_t(n) - 12, MSG_NOSIGNAL);
                continue;
            }
            bool segmentation = (buffer[1] & 0x7F) != 0;
            m_backend->send(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), 12, segmentation);
        }
    }

    std::shared_ptr<NetworkBackend> m_backend;
    int m_datagrams = -1;
    std::mutex m_writeLock;
    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_pump;
};

}  // namespace korvane::test
