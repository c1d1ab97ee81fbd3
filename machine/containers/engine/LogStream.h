#pragma once
#include "machine/containers/engine/ContainerLog.h"

#include <optional>

namespace brisel::containers {

class HTTPConnection;

// The pieces of the logs answer: the lines of a tail, the timestamp text and the writer of records.
class LogStream {
public:
    // Every record cut at its line feeds, one record per line, the last `count` of them (all records
    // unchanged for a negative count).
    static std::vector<ContainerLog::Record> tailLines(const std::vector<ContainerLog::Record>& records, int64_t count);
    // "2025-03-04T05:06:07.500000000Z".
    static std::string logTimestamp(std::chrono::system_clock::time_point time);

    struct Options {
        bool stdoutWanted = false, stderrWanted = false, timestamps = false, tty = false;
        std::optional<std::chrono::system_clock::time_point> since, until;
    };
    // Writes the records the options let through into a begun chunked answer, gathered into chunks of
    // 64 KiB; false when a write failed.
    static bool write(const std::vector<ContainerLog::Record>& records, const Options& options, HTTPConnection& connection);
};

}  // namespace brisel::containers
