#include "machine/containers/api/DockerHTTPServer.h"

#include "machine/containers/api/HTTPConnection.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace brisel::containers {

namespace {

constexpr size_t socketPathField = 104;

bool fillAddress(sockaddr_un& address, const std::string& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() > socketPathField) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

DockerHTTPServer::ListenError::~ListenError() = default;

bool DockerHTTPServer::isAnswering(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    sockaddr_un address{};
    if (!fillAddress(address, path)) return false;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    timeval timeout{5, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return answered;
}

DockerHTTPServer::DockerHTTPServer(std::string path, Handler handler)
    : m_path(std::move(path)), m_handler(std::move(handler)) {
    struct stat status {};
    if (::lstat(m_path.c_str(), &status) == 0) {
        if (isAnswering(m_path)) throw ListenError("Brisel's container engine already runs on " + m_path + ".");
        ::unlink(m_path.c_str());
    }
    sockaddr_un address{};
    if (!fillAddress(address, m_path)) throw ListenError("The VM control socket path is too long.");
    m_descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_descriptor < 0) throw ListenError("Cannot create a VM control connection.");
    if (::bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int code = errno;
        ::close(m_descriptor);
        throw ListenError("Can't listen on " + m_path + ": " + std::strerror(code) + ".");
    }
    if (::chmod(m_path.c_str(), 0600) != 0 || ::listen(m_descriptor, 128) != 0) {
        ::close(m_descriptor);
        ::unlink(m_path.c_str());
        throw ListenError("Can't listen on " + m_path + ".");
    }
}

DockerHTTPServer::~DockerHTTPServer() {
    stop();
    if (m_thread.joinable()) m_thread.join();
}

void DockerHTTPServer::start() {
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "Docker API");
        acceptLoop();
    });
}

void DockerHTTPServer::stop() {
    std::lock_guard guard(m_stopped);
    if (m_isStopped) return;
    m_isStopped = true;
    ::unlink(m_path.c_str());
    ::shutdown(m_descriptor, SHUT_RDWR);
    ::close(m_descriptor);
}

void DockerHTTPServer::acceptLoop() {
    for (;;) {
        int client = ::accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            int code = errno;
            {
                std::lock_guard guard(m_stopped);
                if (m_isStopped) return;
            }
            if (code != EINTR && code != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != ::getuid()) {
            ::close(client);
            continue;
        }
        int buffer = 1048576;
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        auto connection = std::make_shared<HTTPConnection>(client);
        std::thread([handler = m_handler, connection] { handler(connection); }).detach();
    }
}

}  // namespace brisel::containers
