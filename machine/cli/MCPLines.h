#pragma once
// Newline-delimited messages on one descriptor: the tool servers read their agent's standard input
// and a machine's control socket with it. Lines are bytes; a line without its newline may not pass
// 1 MiB. Used on one thread.
#include "shared/control/MCPRelayFailure.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

class MCPLines {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // The wait for input ran out.
    class TimedOut : public MCPRelayFailure {
    public:
        TimedOut();
    };

    explicit MCPLines(int descriptor) : m_descriptor(descriptor) {}

    // The next line without its newline, or none at the end of the stream (bytes after the last
    // newline are no line). No deadline waits for ever.
    std::optional<std::string> readLine(std::optional<Deadline> until = std::nullopt);
    // One poll and one read of up to 64 KiB into the pending bytes; false at the end of the stream.
    bool fill(std::optional<Deadline> until = std::nullopt);

    // Writes all of `bytes`, at most `chunk` bytes per write, waiting up to 10 s for the descriptor to
    // take each piece.
    static void write(std::string_view bytes, int descriptor, size_t chunk);

    int descriptor() const { return m_descriptor; }
    const std::string& pending() const { return m_pending; }

private:
    int m_descriptor;
    std::string m_pending;
    size_t m_scanned = 0;  // pending bytes already known to hold no newline
};

}  // namespace brisel
