#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisel::containers {

// What a container's main process wrote, one record per line: stream (1 output, 2 error output),
// time in nanoseconds since 1970 and length, big-endian, then the bytes. The file only grows, until
// the container is removed.
class ContainerLog {
public:
    static constexpr size_t headerSize = 13;

    struct Record {
        uint8_t stream = 1;
        std::chrono::system_clock::time_point time;
        std::string data;
    };

    explicit ContainerLog(std::filesystem::path file);
    ~ContainerLog();

    // Cuts `data` into lines, all with the time of this call, and appends them in one write.
    void append(std::string_view data, uint8_t stream);
    // The complete records from `offset` on, in batches; (the offset after the last one, whether
    // `handler` stopped the reading).
    std::pair<uint64_t, bool> read(uint64_t offset, size_t chunkSize,
                                   const std::function<bool(const std::vector<Record>&)>& handler) const;
    // The last `count` complete records and the offset after the last complete record.
    std::pair<std::vector<Record>, uint64_t> tail(int64_t count) const;
    std::optional<uint64_t> size() const;
    void remove();
    // Waits until the log is longer than `offset`, at most `timeout`.
    void waitForGrowth(uint64_t offset, std::chrono::milliseconds timeout);
    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
    mutable std::mutex m_lock;
    std::condition_variable m_grown;
    int m_handle = -1;
};

}  // namespace brisel::containers
