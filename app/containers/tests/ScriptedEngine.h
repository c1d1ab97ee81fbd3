#pragma once
// An engine of the test's own on a Unix socket, for the client's exchanges.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisel::testing {

namespace fs = std::filesystem;


inline fs::path temporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "brisel-docker-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

inline int listenOn(const fs::path& path, bool listening = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    if (listening) ::listen(fd, 4);
    return fd;
}

// An engine of the test's own: it takes one connection, reads the request (head and a body of its
// Content-Length), answers with the given bytes and closes, or stays silent and open until the
// client goes.
class ScriptedEngine {
public:
    explicit ScriptedEngine(std::string answer, bool holdOpen = false)
        : ScriptedEngine(std::vector<std::string>{std::move(answer)}, holdOpen) {}
    // The pieces go out one by one with a pause between them, so the client reads them apart.
    explicit ScriptedEngine(std::vector<std::string> pieces, bool holdOpen = false)
        : m_folder(temporaryFolder()), m_socket(m_folder / "docker.sock"), m_listener(listenOn(m_socket)) {
        m_thread = std::thread([this, pieces = std::move(pieces), holdOpen] {
            int fd = ::accept(m_listener, nullptr, nullptr);
            std::string request;
            char piece[4096];
            size_t headEnd = std::string::npos;
            size_t wanted = 0;
            while (headEnd == std::string::npos || request.size() < headEnd + 4 + wanted) {
                ssize_t count = ::read(fd, piece, sizeof piece);
                if (count <= 0) break;
                request.append(piece, size_t(count));
                if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                    auto at = request.find("Content-Length: ");
                    if (at != std::string::npos && at < headEnd) wanted = std::stoul(request.substr(at + 16));
                }
            }
            m_request.set_value(request);
            for (const std::string& answer : pieces) {
                if (&answer != &pieces.front()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                for (size_t sent = 0; sent < answer.size();) {
                    ssize_t count = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (count <= 0) break;
                    sent += size_t(count);
                }
            }
            if (holdOpen) {
                while (::read(fd, piece, sizeof piece) > 0) {
                }
            }
            ::close(fd);
        });
    }
    ~ScriptedEngine() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        fs::remove_all(m_folder);
    }
    const fs::path& socket() const { return m_socket; }
    std::string request() { return m_request.get_future().get(); }

private:
    fs::path m_folder;
    fs::path m_socket;
    int m_listener;
    std::promise<std::string> m_request;
    std::thread m_thread;
};

}  // namespace brisel::testing
