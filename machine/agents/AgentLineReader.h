#pragma once
// The reading loop of an agent connection: newline-ended UTF-8 lines of at most 1 MiB, read 8 KiB at
// a time on the connection's own thread. Runs until the peer ends, a read fails, a line breaks the
// framing, `line` answers false, or `idle` (called when a receive time-out passes) answers false.
#include <functional>
#include <string>

namespace brisel {

struct AgentLineReader {
    std::function<bool(const std::string& line)> line;
    std::function<bool()> idle;

    void run(int descriptor) const;
};

}  // namespace brisel
