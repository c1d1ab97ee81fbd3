#pragma once
// Helpers for tests whose work crosses threads and the main queue: real processes, sockets and
// streams end in real time while the code under test reports on the main queue.
#include "platform/dispatch/VirtualClock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace brisel::testing {

// Runs the main queue's work until `done`, for at most about 5 seconds of real time.
inline bool settleUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        dispatch::settle();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A TCP listener on 127.0.0.1 at a port the system picks: its descriptor and port (-1 on failure).
inline std::pair<int, int64_t> loopbackListener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return {-1, -1};
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return {fd, ntohs(address.sin_port)};
}

}  // namespace brisel::testing
