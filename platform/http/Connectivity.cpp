#include "platform/http/Connectivity.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace http {

namespace {

class Socket {
public:
    explicit Socket(unsigned groups) {
        m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_fd < 0) return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = groups;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Asks the kernel for its routes of one family and looks for a unicast route of the main table that
// leaves through an interface other than loopback.
bool familyHasRoute(unsigned char family) {
    Socket socket(0);
    if (socket.fd() < 0) return true;  // nothing known: do not hold requests back
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = family;
    if (::send(socket.fd(), &request, request.header.nlmsg_len, 0) < 0) return true;
    const unsigned loopback = if_nametoindex("lo");
    std::vector<char> buffer(1 << 16);
    for (int reads = 0; reads < 4096; ++reads) {
        ssize_t length = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (length <= 0) return true;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, static_cast<unsigned>(length));
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) return false;
            if (header->nlmsg_type == NLMSG_ERROR) return true;
            if (header->nlmsg_type != RTM_NEWROUTE) continue;
            auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
            if (route->rtm_table != RT_TABLE_MAIN || route->rtm_type != RTN_UNICAST) continue;
            int attributesLength = static_cast<int>(RTM_PAYLOAD(header));
            unsigned outgoing = 0;
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
                    std::memcpy(&outgoing, RTA_DATA(attribute), sizeof(int));
            }
            if (outgoing != 0 && outgoing != loopback) return true;
        }
    }
    return true;
}

class SystemConnectivity final : public Connectivity {
public:
    bool hasRoute() override { return familyHasRoute(AF_INET) || familyHasRoute(AF_INET6); }

    void waitForChange(std::chrono::milliseconds limit, const std::function<bool()>& stop) override {
        Socket socket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
        auto end = std::chrono::steady_clock::now() + limit;
        while (!stop() && std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            int step = static_cast<int>(std::min<int64_t>(left.count(), 200));
            if (socket.fd() < 0) {
                ::usleep(static_cast<useconds_t>(std::max(step, 1)) * 1000);
                continue;
            }
            pollfd descriptor{socket.fd(), POLLIN, 0};
            if (::poll(&descriptor, 1, std::max(step, 1)) > 0) return;
        }
    }
};

}  // namespace

std::shared_ptr<Connectivity> Connectivity::system() {
    static auto shared = std::make_shared<SystemConnectivity>();
    return shared;
}

}  // namespace http
