#include "machine/containers/api/EngineLog.h"

#include "foundation/ISO8601.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace brisel::containers {

namespace {

std::optional<uintmax_t> sizeOf(const std::filesystem::path& file) {
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    return size;
}

}  // namespace

std::filesystem::path rotatedLogName(const std::filesystem::path& file) {
    return file.parent_path() / (file.stem().string() + ".1" + file.extension().string());
}

void reopenEngineLog(const std::filesystem::path& file) {
    if (auto size = sizeOf(file); size && *size > engineLogLimit) {
        std::error_code ignored;
        std::filesystem::rename(file, rotatedLogName(file), ignored);
    }
    int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(descriptor, STDOUT_FILENO);
    ::dup2(descriptor, STDERR_FILENO);
    ::close(descriptor);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void rotateEngineLogIfLarge(const std::filesystem::path& file) {
    if (auto size = sizeOf(file); size && *size > engineLogLimit) reopenEngineLog(file);
}

void startEngineLog(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    reopenEngineLog(file);
    // The timer lives as long as the process.
    static std::optional<dispatch::TimerSource> timer;
    timer.emplace(dispatch::global(dispatch::QoS::utility));
    timer->setEventHandler([file] { rotateEngineLogIfLarge(file); });
    timer->schedule(std::chrono::seconds(600), dispatch::Duration(std::chrono::seconds(600)));
    timer->resume();
    std::printf("%s Brisel's container engine starting, pid %d\n",
                formatISO8601(std::chrono::system_clock::now(), ISO8601Fraction::milliseconds).c_str(), int(::getpid()));
    std::fflush(stdout);
}

}  // namespace brisel::containers
