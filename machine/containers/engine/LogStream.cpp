#include "machine/containers/engine/LogStream.h"

#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/engine/DockerContainer.h"

#include <cstdio>

namespace brisel::containers {

std::vector<ContainerLog::Record> LogStream::tailLines(const std::vector<ContainerLog::Record>& records, int64_t count) {
    if (count < 0) return records;
    std::vector<ContainerLog::Record> lines;
    for (const auto& record : records) {
        size_t start = 0;
        while (start < record.data.size()) {
            size_t end = record.data.find('\n', start);
            size_t stop = end == std::string::npos ? record.data.size() : end;
            lines.push_back({record.stream, record.time, record.data.substr(start, stop - start) + "\n"});
            start = stop + 1;
        }
    }
    if (lines.size() > uint64_t(count)) lines.erase(lines.begin(), lines.end() - count);
    return lines;
}

std::string LogStream::logTimestamp(std::chrono::system_clock::time_point time) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    std::string whole = dockerTime(std::chrono::system_clock::time_point(seconds));
    if (whole.ends_with(".000Z")) whole.resize(whole.size() - 5);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>((since - seconds).count()));
    return whole + fraction + "Z";
}

bool LogStream::write(const std::vector<ContainerLog::Record>& records, const Options& options, HTTPConnection& connection) {
    std::string pending;
    for (const auto& record : records) {
        bool wanted = record.stream == 1 ? options.stdoutWanted : record.stream == 2 && options.stderrWanted;
        if (!wanted || (options.since && record.time < *options.since) || (options.until && record.time > *options.until))
            continue;
        std::string text;
        if (options.timestamps) {
            std::string prefix = logTimestamp(record.time) + " ";
            size_t start = 0;
            bool first = true;
            for (;;) {
                size_t end = record.data.find('\n', start);
                std::string piece = record.data.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!first) text += "\n";
                if (first || !piece.empty()) text += prefix + piece;
                first = false;
                if (end == std::string::npos) break;
                start = end + 1;
            }
        } else {
            text = record.data;
        }
        pending += options.tty ? text : streamFrame(text, record.stream);
        if (pending.size() > 65535) {
            if (!connection.writeChunk(pending)) return false;
            pending.clear();
        }
    }
    return pending.empty() || connection.writeChunk(pending);
}

}  // namespace brisel::containers
