#pragma once
// Writes whole answer lines to one agent connection from any thread. The owner of the connection
// marks the writer closed (under its lock) before it closes the descriptor, so a late line never
// reaches a descriptor number the system has given to someone else.
#include <mutex>
#include <string_view>

namespace brisel {

class ConnectionWriter {
public:
    explicit ConnectionWriter(int descriptor) : m_descriptor(descriptor) {}
    ConnectionWriter(const ConnectionWriter&) = delete;
    ConnectionWriter& operator=(const ConnectionWriter&) = delete;

    // Sends the line and "\n" whole; false for more than 1 MiB with the newline, after close, or when
    // the socket fails or stalls past its send time-out (what went out stays out).
    [[nodiscard]] bool write(std::string_view line);

    // The owner's side: no write touches the descriptor after this returns.
    void markClosed();
    int descriptor() const { return m_descriptor; }

private:
    std::mutex m_lock;
    int m_descriptor;
    bool m_closed = false;
};

}  // namespace brisel
