#pragma once
// Runs main-queue tasks of the installs code in virtual time while real transfers go to the
// loopback test server: settle the dispatch work, and when only timers are left, move the clock to
// the next one.
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace brisel::testing {

template <class T>
std::optional<dispatch::Result<T>> runInVirtualTime(dispatch::VirtualClock& clock, dispatch::Task<T> task,
                                                    const std::function<void()>& between = {}) {
    auto result = std::make_shared<std::optional<dispatch::Result<T>>>();
    dispatch::spawn(dispatch::main(), std::move(task), [result](dispatch::Result<T> r) { result->emplace(std::move(r)); });
    for (int round = 0; round < 4000 && !result->has_value(); ++round) {
        dispatch::settle();
        if (result->has_value()) break;
        if (between) between();
        if (auto next = clock.nextDeadline()) clock.advanceTo(*next);
        else usleep(2000);
    }
    dispatch::settle();
    return std::move(*result);
}

inline std::string pattern(size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * (131 + seed) + i / 997 + seed) & 0xff);
    return bytes;
}

inline std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeWhole(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brisel-installs-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

template <class T>
std::string errorText(const dispatch::Result<T>& result) {
    if (!result.error()) return {};
    try {
        std::rethrow_exception(result.error());
    } catch (const std::exception& error) {
        return error.what();
    }
}

}  // namespace brisel::testing
