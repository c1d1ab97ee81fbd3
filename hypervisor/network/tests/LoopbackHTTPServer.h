#pragma once
// A small HTTP/1.1 server on the host's loopback for transfers through the network: GET /bytes/N
// answers N bytes of a fixed pattern; PUT keeps the body it receives.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hypervisor/network/tests/NetworkHarness.h"

namespace korvane::test {

inline std::vector<uint8_t> transferPattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1103515245 + 12345;
        bytes[i] = uint8_t(state >> 16);
    }
    return bytes;
}

class LoopbackHTTPServer {
public:
    LoopbackHTTPServer() {
        m_listener = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port);
        ::pipe(m_stop);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackHTTPServer() {
        [[maybe_unused]] ssize_t n = ::write(m_stop[1], "x", 1);
        m_thread.join();
        ::close(m_listener);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    std::vector<uint8_t> uploaded() {
        std::lock_guard guard(m_lock);
        return m_uploaded;
    }

    uint16_t port = 0;
    std::atomic<int> requests{0};  // connections answered

private:
    bool sendAll(int fd, const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    }
    void serve() {
        for (;;) {
            pollfd p[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents) return;
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) continue;
            ++requests;
            handle(fd);
            ::close(fd);
        }
    }
    void handle(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
        if (head.rfind("GET /bytes/", 0) == 0) {
            size_t n = std::stoul(head.substr(11));
            auto body = transferPattern(n);
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
            sendAll(fd, reply.data(), reply.size()) && sendAll(fd, body.data(), body.size());
            return;
        }
        if (head.rfind("PUT ", 0) == 0) {
            size_t at = head.find("Content-Length: ");
            size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
            if (head.find("Expect: 100-continue") != std::string::npos) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
            std::vector<uint8_t> body;
            body.reserve(length);
            std::vector<uint8_t> buffer(65536);
            while (body.size() < length) {
                ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), length - body.size()), 0);
                if (n <= 0) break;
                body.insert(body.end(), buffer.begin(), buffer.begin() + n);
            }
            {
                std::lock_guard guard(m_lock);
                m_uploaded = std::move(body);
            }
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            sendAll(fd, reply.data(), reply.size());
            return;
        }
        std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, reply.data(), reply.size());
    }

    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<uint8_t> m_uploaded;
};

}  // namespace korvane::test
