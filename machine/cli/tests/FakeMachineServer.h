#pragma once
// A machine's control socket played by the test: it serves one connection at a time on its own
// thread, records every line it reads and answers each with what `answer` returns (lines to write,
// each with its newline; `close` ends the connection after them).
#include "shared/control/ControlSocket.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisel::testing {

// A private control folder (0700) removed at the end.
class ControlFolder {
public:
    ControlFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brisel-cli-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~ControlFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class FakeMachineServer {
public:
    struct Reply {
        std::vector<std::string> lines;
        bool close = false;
    };
    using Answer = std::function<Reply(const std::string& line)>;

    FakeMachineServer(const UUID& machine, const std::filesystem::path& folder, Answer answer)
        : m_answer(std::move(answer)) {
        m_path = MachineLink::controlSocketPath(machine, folder);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::chmod(m_path.c_str(), 0600);
        ::listen(m_listener, 4);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeMachineServer() { stop(); }

    // Stops listening and removes the socket, as a machine that stops does.
    void stop() {
        if (!m_thread.joinable()) return;
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        {
            std::lock_guard guard(m_lock);
            if (m_client >= 0) ::shutdown(m_client, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }

    std::vector<std::string> lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    int connections() const { return m_connections; }

private:
    void serve() {
        while (!m_stopping) {
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            ++m_connections;
            {
                std::lock_guard guard(m_lock);
                m_client = client;
            }
            std::string pending;
            char buffer[65536];
            bool open = true;
            while (open) {
                ssize_t count = ::read(client, buffer, sizeof buffer);
                if (count <= 0) break;
                pending.append(buffer, size_t(count));
                size_t newline;
                while (open && (newline = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, newline);
                    pending.erase(0, newline + 1);
                    {
                        std::lock_guard guard(m_lock);
                        m_lines.push_back(line);
                    }
                    Reply reply = m_answer(line);
                    for (const auto& out : reply.lines) {
                        std::string bytes = out + "\n";
                        size_t done = 0;
                        while (done < bytes.size()) {
                            ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                            if (n <= 0) break;
                            done += size_t(n);
                        }
                    }
                    if (reply.close) open = false;
                }
            }
            {
                std::lock_guard guard(m_lock);
                m_client = -1;
            }
            ::close(client);
        }
    }

    Answer m_answer;
    std::filesystem::path m_path;
    int m_listener = -1;
    int m_client = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};

// Answers initialize and tools/call like a machine's server: the call's id with a text result.
inline FakeMachineServer::Reply politeMachine(const std::string& line) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id")) return {};
    nlohmann::json answer{{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (message.value("method", "") == "initialize")
        answer["result"] = {{"protocolVersion", "2025-06-18"}};
    else
        answer["result"] = {{"content", {{{"type", "text"}, {"text", "from the machine"}}}}};
    FakeMachineServer::Reply reply;
    reply.lines.push_back(answer.dump());
    return reply;
}

}  // namespace brisel::testing
