#include "app/installs/FileDownloader.h"

#include "app/installs/ByteCount.h"
#include "app/installs/InstallError.h"
#include "app/installs/OwnerMark.h"
#include "platform/dispatch/Queue.h"
#include "platform/http/Client.h"
#include "platform/http/URLError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace brisel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::array<dispatch::Duration, 5> retryPauses = {5s, 15s, 30s, 60s, 120s};
constexpr dispatch::Duration progressInterval = 250ms;

std::optional<int64_t> parseCount(std::string_view text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 0 || value > FileDownloader::largestByteCount) return std::nullopt;
    return value;
}

int64_t clampCount(int64_t value) { return std::clamp<int64_t>(value, 0, FileDownloader::largestByteCount); }

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::exception_ptr systemError(const char* what) {
    return std::make_exception_ptr(std::system_error(errno, std::generic_category(), what));
}

}  // namespace

std::optional<ContentRange> parseContentRange(const std::optional<std::string>& header) {
    if (!header || !header->starts_with("bytes ")) return std::nullopt;
    auto parts = split(std::string_view(*header).substr(6), '/');
    if (parts.size() != 2) return std::nullopt;
    ContentRange range;
    auto first = split(parts[0], '-');
    if (!first.empty()) range.start = parseCount(first[0]);
    range.total = parseCount(parts[1]);
    return range;
}

void SpeedMeter::add(int64_t bytes, dispatch::Time now) {
    if (!windowStart) {
        windowStart = now;
        windowBytes = bytes;
        return;
    }
    windowBytes += bytes;
    auto elapsed = now - *windowStart;
    if (elapsed < 1s) return;
    double seconds = std::chrono::duration<double>(elapsed).count();
    double rate = static_cast<double>(windowBytes) / seconds;
    bytesPerSecond = bytesPerSecond == 0 ? rate : 0.7 * bytesPerSecond + 0.3 * rate;
    windowStart = now;
    windowBytes = 0;
}

std::string downloadSpeedText(double bytesPerSecond) {
    if (!(bytesPerSecond > 0) || std::isnan(bytesPerSecond)) return {};
    double whole = std::trunc(std::min(bytesPerSecond, 9.0e18));
    return formatByteCount(static_cast<int64_t>(whole)) + "/s";
}

int64_t fileSize(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return 0;
    return static_cast<int64_t>(status.st_size);
}

fs::path FileDownloader::partialFile(const fs::path& destination) {
    fs::path partial = destination;
    partial += ".download";
    return partial;
}

bool FileDownloader::isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const http::URLError& failure) {
        using C = http::URLErrorCode;
        switch (failure.code()) {
        case C::networkConnectionLost:
        case C::timedOut:
        case C::notConnectedToInternet:
        case C::cannotConnectToHost:
        case C::cannotFindHost:
        case C::dnsLookupFailed:
        case C::secureConnectionFailed:
        case C::cannotLoadFromNetwork:
        case C::dataNotAllowed:
        case C::internationalRoamingOff:
        case C::callIsActive: return true;
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

// One attempt's handling of the answer and the body, on a private serial queue.
class DownloadDelegate : public std::enable_shared_from_this<DownloadDelegate> {
public:
    int file = -1;
    fs::path path;
    InstallSpace::Room room;
    int64_t offset = 0;
    std::optional<std::string> storedValidator;  // of the bytes already in the file
    std::function<void()> onWaiting;
    std::function<void(int64_t, int64_t, double)> onProgress;
    std::function<void(std::exception_ptr)> onCompletion;

    int64_t written = 0;
    int64_t expected = 0;
    std::string pending;
    int64_t sinceSpaceCheck = 0;
    std::exception_ptr failure;
    bool isWhole = false;
    dispatch::Time lastReport;
    SpeedMeter meter;
    std::shared_ptr<http::DataTask> task;

    http::Disposition answer(const http::Response& response);
    void receive(std::string_view bytes);
    void complete(std::exception_ptr error);
    void flush(bool withTask);
    bool spaceCheck(int64_t needed);
    void refuse(std::exception_ptr error) {
        failure = std::move(error);
        if (task) task->cancel();
    }
    static std::optional<std::string> validatorOf(const http::Response& response) {
        if (auto tag = response.header("ETag"); tag && !tag->empty()) return "etag:" + *tag;
        if (auto date = response.header("Last-Modified"); date && !date->empty()) return "date:" + *date;
        return std::nullopt;
    }
};

bool DownloadDelegate::spaceCheck(int64_t needed) {
    if (auto shortage = room.shortage(needed, "the download")) {
        refuse(std::make_exception_ptr(*shortage));
        return false;
    }
    return true;
}

http::Disposition DownloadDelegate::answer(const http::Response& response) {
    auto range = parseContentRange(response.header("Content-Range"));
    const int status = response.status;
    if (status == 206) {
        if (!range || !range->start || *range->start != offset) {
            failure = std::make_exception_ptr(DownloadRestart());
            return http::Disposition::cancel;
        }
        // A server that ignores If-Range may still send bytes of another version of the file.
        auto validator = validatorOf(response);
        if (storedValidator && validator && *validator != *storedValidator) {
            failure = std::make_exception_ptr(DownloadRestart());
            return http::Disposition::cancel;
        }
        if (range->total) {
            expected = *range->total;
        } else {
            int64_t length = response.expectedContentLength;
            expected = length <= 0 ? 0 : clampCount(offset + clampCount(length));
        }
    } else if (status >= 200 && status <= 299) {
        if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) < 0) {
            failure = room.failure(systemError("truncate"));
            return http::Disposition::cancel;
        }
        offset = 0;
        expected = response.expectedContentLength < 0 ? 0 : clampCount(response.expectedContentLength);
        if (auto validator = validatorOf(response))
            ::fsetxattr(file, validatorAttribute, validator->data(), validator->size(), 0);
        else
            ::fremovexattr(file, validatorAttribute);
    } else if (status == 416) {
        if (range && range->total && *range->total == offset) {
            isWhole = true;
        } else {
            failure = std::make_exception_ptr(DownloadRestart());
        }
        return http::Disposition::cancel;
    } else {
        failure = std::make_exception_ptr(InstallError::downloadFailed(status));
        return http::Disposition::cancel;
    }
    if (offset < expected) {
        if (auto shortage = room.shortage(expected - offset, "the download")) {
            failure = std::make_exception_ptr(*shortage);
            return http::Disposition::cancel;
        }
    }
    return http::Disposition::proceed;
}

void DownloadDelegate::flush(bool withTask) {
    if (pending.empty()) return;
    size_t done = 0;
    while (done < pending.size()) {
        ssize_t count = ::write(file, pending.data() + done, pending.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = EIO;
            failure = room.failure(systemError("write"));
            if (withTask && task) task->cancel();
            // Bytes that did reach the file stay counted; the rest stays in the buffer.
            written += static_cast<int64_t>(done);
            pending.erase(0, done);
            return;
        }
        done += static_cast<size_t>(count);
    }
    written += static_cast<int64_t>(pending.size());
    sinceSpaceCheck += static_cast<int64_t>(pending.size());
    pending.clear();
    if (sinceSpaceCheck >= FileDownloader::spaceCheckInterval) {
        sinceSpaceCheck = 0;
        int64_t remaining = std::max<int64_t>(0, expected - offset - written);
        if (auto shortage = room.shortage(remaining, "the download")) {
            failure = std::make_exception_ptr(*shortage);
            if (withTask && task) task->cancel();
        }
    }
}

void DownloadDelegate::receive(std::string_view bytes) {
    if (failure) return;
    pending.append(bytes);
    if (pending.size() >= FileDownloader::writeBufferLimit) flush(true);
    dispatch::Time now = dispatch::now();
    meter.add(static_cast<int64_t>(bytes.size()), now);
    if (now - lastReport >= progressInterval) {
        lastReport = now;
        onProgress(offset + written + static_cast<int64_t>(pending.size()), expected, meter.bytesPerSecond);
    }
}

void DownloadDelegate::complete(std::exception_ptr error) {
    if (!failure) flush(false);
    ::fsync(file);
    ::close(file);
    file = -1;
    task.reset();
    if (isWhole) return onCompletion(nullptr);
    if (failure) return onCompletion(failure);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const http::URLError& transport) {
            if (transport.code() == http::URLErrorCode::cancelled)
                return onCompletion(std::make_exception_ptr(dispatch::Cancelled()));
        } catch (...) {
        }
        return onCompletion(error);
    }
    if (expected >= 1 && offset + written < expected)
        return onCompletion(std::make_exception_ptr(http::URLError(http::URLErrorCode::networkConnectionLost, "the body ended early")));
    onCompletion(nullptr);
}

struct FileDownloader::Pause {
    std::optional<dispatch::Resume<void>> resume;
    dispatch::Clock::TimerID timer = 0;
    std::shared_ptr<dispatch::Clock> clock;
};

FileDownloader::FileDownloader(http::Client* client) : m_client(client ? client : &http::Client::shared()) {}
FileDownloader::~FileDownloader() = default;

void FileDownloader::stop() {
    m_isStopped = true;
    if (m_task) m_task->cancel();
    if (m_retryWait) {
        auto wait = m_retryWait;
        wait->clock->cancel(wait->timer);
        if (wait->resume) wait->resume->fail(std::make_exception_ptr(dispatch::Cancelled()));
    }
}

dispatch::Task<void> FileDownloader::pause(dispatch::Duration duration) {
    auto wait = std::make_shared<Pause>();
    wait->clock = dispatch::currentClock();
    m_retryWait = wait;
    std::function<void(dispatch::Resume<void>)> start = [wait, duration](dispatch::Resume<void> resume) {
        wait->resume = resume;
        wait->timer = wait->clock->schedule(dispatch::now() + duration, dispatch::Duration::zero(), [resume] { resume(); });
    };
    // Built outside the co_await expression: GCC 12 destroys a temporary lambda's captures twice there.
    auto sleeping = dispatch::completion<void>(std::move(start));
    co_await sleeping;
}

dispatch::Task<void> FileDownloader::transfer(std::string url, fs::path file, bool resuming, InstallSpace::Room room,
                                              std::optional<std::string> owner, Waiting waiting, Progress progress) {
    if (m_isStopped) throw dispatch::Cancelled();
    std::error_code ignored;
    if (!resuming) fs::remove(file, ignored);
    if (!fs::exists(file, ignored)) {
        int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (created < 0) std::rethrow_exception(room.failure(nullptr));
        ::close(created);
        removeFileAttribute(file, validatorAttribute);
    }
    if (owner) setFileAttribute(file, ownerAttribute, *owner);
    int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    off_t end = ::lseek(descriptor, 0, SEEK_END);
    if (end < 0) {
        int code = errno;
        ::close(descriptor);
        throw std::system_error(code, std::generic_category(), "seek " + file.string());
    }

    auto delegate = std::make_shared<DownloadDelegate>();
    delegate->file = descriptor;
    delegate->path = file;
    delegate->room = room;
    delegate->offset = end;
    delegate->lastReport = dispatch::now() - 1s;
    if (end > 0) delegate->storedValidator = fileAttribute(file, validatorAttribute);

    http::Request request;
    request.url = url;
    request.idleTimeout = 60s;
    request.resourceTimeout = std::chrono::seconds(604'800);
    request.waitsForConnectivity = true;
    if (end > 0) {
        request.setHeader("Range", "bytes=" + std::to_string(end) + "-");
        // Only the version these bytes came from may be continued; another version comes whole.
        if (delegate->storedValidator) {
            const std::string& value = *delegate->storedValidator;
            request.setHeader("If-Range", value.substr(value.find(':') + 1));
        }
    }

    delegate->onWaiting = [waiting] {
        dispatch::main().async([waiting] {
            if (waiting) waiting();
        });
    };
    delegate->onProgress = [progress](int64_t received, int64_t expected, double speed) {
        dispatch::main().async([progress, received, expected, speed] {
            if (progress) progress(DownloadProgress{received, expected, speed});
        });
    };

    dispatch::Queue queue("installs.download");
    std::function<void(dispatch::Resume<void>)> start = [&, delegate, queue](dispatch::Resume<void> resume) {
        delegate->onCompletion = [resume](std::exception_ptr error) {
            if (error) resume.fail(error);
            else resume();
        };
        http::Delegate callbacks;
        callbacks.response = [delegate](const http::Response& response) { return delegate->answer(response); };
        callbacks.data = [delegate](std::string_view bytes) { delegate->receive(bytes); };
        callbacks.waiting = [delegate] { delegate->onWaiting(); };
        callbacks.completion = [delegate](std::exception_ptr error) { delegate->complete(error); };
        m_task = m_client->dataTask(request, std::move(callbacks), queue);
        queue.sync([&] { delegate->task = m_task; });
        m_task->resume();
    };
    std::function<void()> stop = [this] {
        if (m_task) m_task->cancel();
    };
    // Built outside the co_await expression: GCC 12 destroys a temporary lambda's captures twice there.
    auto attempt = dispatch::completion<void>(std::move(start), std::move(stop));
    co_await attempt;
    m_task.reset();
}

dispatch::Task<void> FileDownloader::download(std::string url, fs::path destination, InstallSpace::Room room,
                                              std::optional<std::string> owner, Check check, Retrying retrying,
                                              Waiting waiting, Progress progress) {
    const fs::path partial = partialFile(destination);
    int attempt = 0;
    int64_t lastSize = fileSize(partial);
    bool resuming = true;
    std::error_code ignored;
    for (;;) {
        std::exception_ptr error;
        bool restart = false;
        try {
            co_await transfer(url, partial, resuming, room, owner, waiting, progress);
        } catch (const DownloadRestart&) {
            restart = true;
        } catch (...) {
            error = std::current_exception();
        }
        if (restart) {
            if (resuming) {
                resuming = false;
                continue;
            }
            // A start from byte 0 that is answered with another restart would loop for ever.
            error = std::make_exception_ptr(
                http::URLError(http::URLErrorCode::badServerResponse, "the server could not send the file from its start"));
        }
        if (!error) {
            std::exception_ptr checkError;
            try {
                if (check) co_await check(partial);
            } catch (...) {
                checkError = std::current_exception();
            }
            if (checkError) {
                fs::remove(partial, ignored);
                std::rethrow_exception(checkError);
            }
            fs::rename(partial, destination);
            removeFileAttribute(destination, ownerAttribute);
            removeFileAttribute(destination, validatorAttribute);
            co_return;
        }
        if (isRetryable(error) && !m_isStopped) {
            int64_t size = fileSize(partial);
            bool giveUp = false;
            if (size > lastSize) attempt = 0;
            else if (attempt > 4) giveUp = true;
            if (!giveUp) {
                dispatch::main().async([retrying, next = attempt + 1] {
                    if (retrying) retrying(next, announcedTries);
                });
                std::exception_ptr waitError;
                try {
                    co_await pause(retryPauses[static_cast<size_t>(attempt)]);
                } catch (...) {
                    waitError = std::current_exception();
                }
                m_retryWait.reset();
                if (waitError) {
                    error = waitError;
                } else if (m_isStopped) {
                    error = std::make_exception_ptr(dispatch::Cancelled());
                } else {
                    ++attempt;
                    lastSize = fileSize(partial);
                    resuming = true;
                    continue;
                }
            }
        }
        if (fs::exists(partial, ignored) && fileSize(partial) == 0) fs::remove(partial, ignored);
        std::rethrow_exception(error);
    }
}

}  // namespace brisel
