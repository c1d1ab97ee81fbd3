#include "app/installs/FileDownloader.h"

#include "app/installs/InstallError.h"
#include "app/installs/OwnerMark.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "platform/http/Client.h"
#include "platform/http/URLError.h"
#include "platform/http/tests/TestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using http::testing::TestServer;
using testing::pattern;
using testing::readWhole;
using testing::writeWhole;

std::optional<http::URLErrorCode> urlCode(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const http::URLError& failure) {
        return failure.code();
    } catch (...) {
    }
    return std::nullopt;
}

class FileDownloaderTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    TestServer server;
    testing::TemporaryFolder folder;
    http::Client client;
    std::vector<std::pair<int, int>> retries;
    std::vector<dispatch::Time> retryTimes;
    std::vector<DownloadProgress> reports;
    int waits = 0;

    InstallSpace::Room room(std::optional<int64_t> free = std::nullopt) {
        InstallSpace::Volumes volumes = InstallSpace::Volumes::live();
        volumes.free = [free](const std::filesystem::path&) { return free; };
        InstallSpace::Room room;
        room.folder = folder.path();
        room.isMac = true;
        room.volumeName = "Data";
        room.volumes = volumes;
        return room;
    }

    std::optional<dispatch::Result<void>> download(FileDownloader& downloader, const std::string& name,
                                                   InstallSpace::Room space, FileDownloader::Check check = {},
                                                   const std::function<void()>& between = {}) {
        return testing::runInVirtualTime(
            *clock,
            downloader.download(server.url(name), folder / name, space, "download:ubuntu", check,
                                [this](int attempt, int tries) {
                                    retries.push_back({attempt, tries});
                                    retryTimes.push_back(dispatch::now());
                                },
                                [this] { ++waits; }, [this](DownloadProgress p) { reports.push_back(p); }),
            between);
    }

    std::optional<dispatch::Result<void>> download(const std::string& name, std::optional<int64_t> free = std::nullopt) {
        FileDownloader downloader(&client);
        return download(downloader, name, room(free));
    }

    std::vector<std::string> ranges() {
        std::vector<std::string> found;
        for (const auto& line : server.requests()) {
            auto at = line.find(R"("Range": ")");
            found.push_back(at == std::string::npos ? "" : line.substr(at + 10, line.find('"', at + 10) - at - 10));
        }
        return found;
    }
};

TEST_F(FileDownloaderTest, DownloadsAFileAndMovesItIntoPlace) {
    const std::string bytes = pattern(20'000'000);
    server.writeFile("image.iso", bytes);
    auto result = download("image.iso");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->succeeded()) << testing::errorText(*result);
    EXPECT_TRUE(readWhole(folder / "image.iso") == bytes);
    EXPECT_FALSE(std::filesystem::exists(folder / "image.iso.download"));
    EXPECT_FALSE(downloadOwner(folder / "image.iso"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().expected, 20'000'000);
    EXPECT_TRUE(retries.empty());
}

TEST_F(FileDownloaderTest, APartialFileIsResumedWithARange) {
    const std::string bytes = pattern(3'000'000);
    server.writeFile("image.iso", bytes);
    writeWhole(folder / "image.iso.download", bytes.substr(0, 1'234'567));
    auto result = download("image.iso");
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1234567-"});
    EXPECT_TRUE(readWhole(folder / "image.iso") == bytes);
}

// BRISEL_DOWNLOAD_TEST_BYTES sets the size (209715200 for the long run); the server dies at 40%.
TEST_F(FileDownloaderTest, ADroppedConnectionResumesAfterAPause) {
    const char* size = std::getenv("BRISEL_DOWNLOAD_TEST_BYTES");
    const size_t total = size ? std::stoull(size) : 12'000'000;
    const size_t cut = total / 5 * 2;
    const std::string bytes = pattern(total);
    server.writeFile("image.iso", bytes);
    server.setScript({R"({"serve": true, "drop_after": )" + std::to_string(cut) + "}"});
    dispatch::Time began = dispatch::now();
    auto result = download("image.iso");
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    EXPECT_TRUE(readWhole(folder / "image.iso") == bytes);
    EXPECT_EQ(retries, (std::vector<std::pair<int, int>>{{1, 5}}));
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
    EXPECT_EQ(dispatch::now() - began, 5s);
}

// lighttpd on a loopback port of its own, logging each request's status and byte count.
class Lighttpd {
public:
    // Each connection is held to `kilobytesPerSecond`, so that a test can act part-way through.
    Lighttpd(const std::filesystem::path& folder, const std::filesystem::path& documents, size_t kilobytesPerSecond)
        : m_folder(folder) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::close(probe);
        std::ofstream(folder / "lighttpd.conf")
            << "server.modules = (\"mod_accesslog\")\nserver.document-root = \"" << documents.string() << "\"\n"
            << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
            << "accesslog.filename = \"" << (folder / "access.log").string() << "\"\n"
            << "accesslog.format = \"%s %b\"\n"
            << "connection.kbytes-per-second = " << kilobytesPerSecond << "\n";
    }
    ~Lighttpd() { stop(); }
    bool start() {
        pid_t child = ::fork();
        if (child == 0) {
            ::execlp("lighttpd", "lighttpd", "-D", "-f", (m_folder / "lighttpd.conf").c_str(), nullptr);
            ::_exit(127);
        }
        m_pid = child;
        for (int i = 0; i < 500; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(s);
            if (up) return true;
            ::usleep(10'000);
        }
        return false;
    }
    // SIGKILL dies at once, with connections open and the log unwritten; SIGTERM writes the log.
    void stop(int signal = SIGKILL) {
        if (m_pid <= 0) return;
        ::kill(m_pid, signal);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    std::string log() const { return readWhole(m_folder / "access.log"); }
    int port = 0;

private:
    std::filesystem::path m_folder;
    pid_t m_pid = -1;
};

// BRISEL_DOWNLOAD_TEST_BYTES sets the size (209715200 for the long run); the server is killed at 40%
// and started again while the downloader pauses.
TEST_F(FileDownloaderTest, ADownloadWhoseServerDiesResumesWhenItIsBack) {
    if (std::system("command -v lighttpd >/dev/null") != 0) GTEST_SKIP() << "needs lighttpd";
    const char* size = std::getenv("BRISEL_DOWNLOAD_TEST_BYTES");
    const size_t total = size ? std::stoull(size) : 24'000'000;
    testing::TemporaryFolder site;
    std::filesystem::create_directories(site / "www");
    const std::string bytes = pattern(total);
    writeWhole(site / "www" / "image.iso", bytes);
    // About a second for the whole file: time enough to kill the server part-way.
    Lighttpd server(site.path(), site / "www", std::clamp<size_t>(total / 1024, 64, 65535));
    ASSERT_TRUE(server.start());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/image.iso";
    FileDownloader downloader(&client);
    const std::filesystem::path partial = folder / "image.iso.download";
    // The dispatch work settles only when the transfer ends, so a thread of the test's own watches
    // the partial file grow and kills the server.
    std::atomic<bool> killed = false, done = false;
    std::atomic<int64_t> receivedAtDeath = 0;
    std::thread watcher([&] {
        while (!done && !killed) {
            std::error_code error;
            auto size = std::filesystem::file_size(partial, error);
            if (!error && size >= total / 5 * 2) {
                server.stop();
                receivedAtDeath = static_cast<int64_t>(std::filesystem::file_size(partial, error));
                killed = true;
            }
            ::usleep(500);
        }
    });
    auto result = testing::runInVirtualTime(
        *clock, downloader.download(url, folder / "image.iso", room(), "download:ubuntu", {},
                                    [&](int attempt, int tries) {
                                        retries.push_back({attempt, tries});
                                        EXPECT_TRUE(server.start());
                                    },
                                    {}, {}));
    done = true;
    watcher.join();
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    EXPECT_TRUE(killed);
    EXPECT_TRUE(readWhole(folder / "image.iso") == bytes);
    EXPECT_EQ(retries, (std::vector<std::pair<int, int>>{{1, 5}}));
    // The killed server logged nothing; the one started again answered with only the missing bytes.
    server.stop(SIGTERM);
    // The log reaches the file as the server ends; on a busy machine give it a moment.
    std::string text = server.log();
    for (int i = 0; i < 200 && text.empty(); ++i) {
        ::usleep(10'000);
        text = server.log();
    }
    std::istringstream log(text);
    std::string status;
    int64_t sent = 0;
    ASSERT_TRUE(log >> status >> sent) << server.log();
    EXPECT_EQ(status, "206");
    EXPECT_GT(sent, 0);
    EXPECT_LE(sent, static_cast<int64_t>(total) - receivedAtDeath);
}

TEST_F(FileDownloaderTest, FailuresWithoutGrowthPauseFiveTimesThenEnd) {
    server.writeFile("image.iso", pattern(1000));
    server.setScript(std::vector<std::string>(6, R"({"close": true})"));
    dispatch::Time began = dispatch::now();
    auto result = download("image.iso");
    ASSERT_TRUE(result);
    EXPECT_EQ(urlCode(result->error()), http::URLErrorCode::networkConnectionLost);
    EXPECT_EQ(retries, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    EXPECT_EQ(dispatch::now() - began, 230s);
    std::vector<dispatch::Duration> gaps;
    for (size_t i = 1; i < retryTimes.size(); ++i) gaps.push_back(retryTimes[i] - retryTimes[i - 1]);
    EXPECT_EQ(gaps, (std::vector<dispatch::Duration>{5s, 15s, 30s, 60s}));
    EXPECT_FALSE(std::filesystem::exists(folder / "image.iso.download")) << "an empty partial file stays behind";
}

TEST_F(FileDownloaderTest, GrowthStartsThePausesAgain) {
    const std::string bytes = pattern(4'000'000);
    server.writeFile("image.iso", bytes);
    server.setScript({R"({"close": true})", R"({"close": true})", R"({"serve": true, "drop_after": 1000000})",
                      R"({"close": true})"});
    auto result = download("image.iso");
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    EXPECT_EQ(retries, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {1, 5}, {2, 5}}));
    EXPECT_TRUE(readWhole(folder / "image.iso") == bytes);
}

TEST_F(FileDownloaderTest, AnswersThatEndTheDownload) {
    const struct {
        const char* name;
        std::string action;
        std::string error;
    } cases[] = {
        {"not found", R"({"status": 404})", "The download server answered with HTTP 404."},
        {"busy", R"({"status": 503})", "The download server answered with HTTP 503."},
        {"redirect to plain http elsewhere", R"({"redirect": "http://mirror.example.org/image.iso"})",
         "Only secure (https) addresses can be loaded."},
    };
    server.writeFile("image.iso", pattern(1000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        retries.clear();
        server.setScript({c.action});
        auto result = download("image.iso");
        ASSERT_TRUE(result);
        EXPECT_TRUE(testing::errorText(*result).starts_with(c.error)) << testing::errorText(*result);
        EXPECT_TRUE(retries.empty());
        EXPECT_FALSE(std::filesystem::exists(folder / "image.iso.download"));
    }
}

TEST_F(FileDownloaderTest, A416WithTheWholeSizeFinishesWithoutNewBytes) {
    const std::string bytes = pattern(50'000);
    server.writeFile("image.iso", bytes);
    writeWhole(folder / "image.iso.download", bytes);
    auto result = download("image.iso");
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=50000-"});
    EXPECT_TRUE(readWhole(folder / "image.iso") == bytes);
}

TEST_F(FileDownloaderTest, ServersThatCannotResumeStartOverOnce) {
    const std::string bytes = pattern(40'000);
    server.writeFile("image.iso", bytes);
    const struct {
        const char* name;
        std::vector<std::string> script;
        bool succeeds;
    } cases[] = {
        {"206 elsewhere, then whole", {R"({"status": 206, "headers": {"Content-Range": "bytes 5-9/40000"}, "body": "abcde"})"}, true},
        {"206 without a range", {R"({"status": 206, "body": "abcde"})"}, true},
        {"416 with another total", {R"({"status": 416, "headers": {"Content-Range": "bytes */99999"}})"}, true},
        {"416 without a total", {R"({"status": 416})"}, true},
        {"a restart answered by a restart",
         {R"({"status": 416})", R"({"status": 206, "headers": {"Content-Range": "bytes 7-9/40000"}, "body": "abc"})"},
         false},
        {"the same without a total twice", {R"({"status": 416})", R"({"status": 416})"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder / "image.iso");
        std::filesystem::remove(server.root() / ".log");
        writeWhole(folder / "image.iso.download", bytes.substr(0, 1000));
        server.setScript(c.script);
        auto result = download("image.iso");
        ASSERT_TRUE(result);
        if (c.succeeds) {
            EXPECT_TRUE(result->succeeded()) << testing::errorText(*result);
            EXPECT_TRUE(readWhole(folder / "image.iso") == bytes);
            EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
        } else {
            EXPECT_EQ(urlCode(result->error()), http::URLErrorCode::badServerResponse);
            EXPECT_EQ(ranges().size(), 2u) << "the restart looped";
        }
    }
}

TEST_F(FileDownloaderTest, AChangedFileIsNotSplicedOntoTheOldPart) {
    const std::string before = pattern(30'000, 1);
    const std::string after = pattern(30'000, 2);
    server.writeFile("image.iso", before);
    // The first download stops after 10,000 bytes and the file changes on the server.
    server.setScript({R"({"serve": true, "drop_after": 10000, "etag": "\"v1\""})"});
    FileDownloader first(&client);
    auto stopped = download(first, "image.iso", room(), {}, [&] {
        if (std::filesystem::exists(folder / "image.iso.download") && !retries.empty()) first.stop();
    });
    ASSERT_TRUE(stopped && stopped->wasCancelled()) << testing::errorText(*stopped);
    ASSERT_EQ(testing::readWhole(folder / "image.iso.download"), before.substr(0, 10'000));
    EXPECT_EQ(fileAttribute(folder / "image.iso.download", validatorAttribute), R"(etag:"v1")");
    EXPECT_EQ(downloadOwner(folder / "image.iso.download"), "download:ubuntu");

    const struct {
        const char* name;
        std::string action;
    } cases[] = {
        {"a server that honours If-Range", R"({"serve": true, "etag": "\"v2\""})"},
        {"a server that ignores it", R"({"serve": true, "etag": "\"v2\"", "ignore_if_range": true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder / "image.iso");
        writeWhole(folder / "image.iso.download", before.substr(0, 10'000));
        setFileAttribute(folder / "image.iso.download", validatorAttribute, R"(etag:"v1")");
        server.writeFile("image.iso", after);
        std::filesystem::remove(server.root() / ".log");
        server.setScript({c.action, R"({"serve": true, "etag": "\"v2\""})"});
        auto result = download("image.iso");
        ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
        EXPECT_TRUE(readWhole(folder / "image.iso") == after);
        auto log = server.requests();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log[0].find(R"("If-Range": "\"v1\"")"), std::string::npos) << log[0];
    }
}

TEST_F(FileDownloaderTest, NotEnoughRoomStopsAtTheAnswer) {
    server.writeFile("image.iso", pattern(2'000'000));
    auto result = download("image.iso", 999'000'000);
    ASSERT_TRUE(result);
    EXPECT_EQ(testing::errorText(*result),
              "There isn't enough space on this Mac for the download: it needs 1.0 GB, and 999.0 MB is free.");
    EXPECT_TRUE(retries.empty());
}

TEST_F(FileDownloaderTest, AFailedCheckRemovesThePartialFile) {
    server.writeFile("image.iso", pattern(1000));
    FileDownloader downloader(&client);
    auto check = [](std::filesystem::path) -> dispatch::Task<void> {
        throw InstallError::damagedDownload("image.iso");
        co_return;
    };
    auto result = download(downloader, "image.iso", room(), check);
    ASSERT_TRUE(result);
    EXPECT_NE(testing::errorText(*result).find("is damaged"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder / "image.iso.download"));
    EXPECT_FALSE(std::filesystem::exists(folder / "image.iso"));
}

TEST_F(FileDownloaderTest, StopDuringAPauseEndsAtOnceAndKeepsTheBytes) {
    server.writeFile("image.iso", pattern(100'000));
    server.setScript({R"({"serve": true, "drop_after": 777})", R"({"close": true})"});
    FileDownloader downloader(&client);
    auto result = download(downloader, "image.iso", room(), {}, [&] {
        if (!retries.empty()) downloader.stop();
    });
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->wasCancelled()) << testing::errorText(*result);
    EXPECT_EQ(std::filesystem::file_size(folder / "image.iso.download"), 777u);
    EXPECT_EQ(downloadOwner(folder / "image.iso.download"), "download:ubuntu");
    // The owner mark is a user attribute that the system's own tools read.
    std::string command = "getfattr --only-values -n user.com.dravik.Brisel.owner '" +
                          (folder / "image.iso.download").string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    char buffer[128] = {};
    size_t read = fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    EXPECT_EQ(std::string(buffer, read), "download:ubuntu");
}

TEST(ContentRange, ParsesTheHeaderLeniently) {
    const struct {
        std::optional<std::string> header;
        bool present;
        std::optional<int64_t> start, total;
    } cases[] = {
        {std::nullopt, false, {}, {}},
        {"bytes 100-199/1000", true, 100, 1000},
        {"bytes */1234", true, std::nullopt, 1234},
        {"bytes 0-9/*", true, 0, std::nullopt},
        {"Bytes 0-9/10", false, {}, {}},
        {"bytes 0-9", false, {}, {}},
        {"bytes 0-9/10/11", false, {}, {}},
        {"bytes -5-9/10", true, 5, 10},  // empty pieces are dropped
        {"bytes 1125899906842625-1/1125899906842626", true, std::nullopt, std::nullopt},
        {"bytes 1125899906842624-1/1125899906842624", true, int64_t(1) << 50, int64_t(1) << 50},
        {"bytes x-9/10", true, std::nullopt, 10},
        {"bytes /10", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        auto range = parseContentRange(c.header);
        ASSERT_EQ(range.has_value(), c.present);
        if (!range) continue;
        EXPECT_EQ(range->start, c.start);
        EXPECT_EQ(range->total, c.total);
    }
}

TEST(SpeedMeter, SmoothsOverWindowsOfASecond) {
    SpeedMeter meter;
    dispatch::Time t(1h);
    meter.add(1000, t);
    meter.add(1000, t + 500ms);
    EXPECT_EQ(meter.bytesPerSecond, 0);
    meter.add(2000, t + 1s);
    EXPECT_DOUBLE_EQ(meter.bytesPerSecond, 4000);  // 4000 bytes in the first second, unchanged
    meter.add(2000, t + 3s);
    EXPECT_DOUBLE_EQ(meter.bytesPerSecond, 0.7 * 4000 + 0.3 * 1000);
}

TEST(DownloadSpeedText, IsEmptyWithoutASpeed) {
    EXPECT_EQ(downloadSpeedText(0), "");
    EXPECT_EQ(downloadSpeedText(-5), "");
    EXPECT_EQ(downloadSpeedText(std::nan("")), "");
    EXPECT_EQ(downloadSpeedText(5'900'000.7), "5.9 MB/s");
    EXPECT_EQ(downloadSpeedText(532.9), "532 bytes/s");
}

TEST(FileDownloaderRetry, OnlyTheNetworkCodesOfTheTableAreRetried) {
    using C = http::URLErrorCode;
    for (C code : {C::networkConnectionLost, C::timedOut, C::notConnectedToInternet, C::cannotConnectToHost,
                   C::cannotFindHost, C::dnsLookupFailed, C::secureConnectionFailed, C::cannotLoadFromNetwork,
                   C::dataNotAllowed, C::internationalRoamingOff, C::callIsActive})
        EXPECT_TRUE(FileDownloader::isRetryable(std::make_exception_ptr(http::URLError(code))));
    for (C code : {C::cancelled, C::badServerResponse, C::serverCertificateUntrusted, C::secureConnectionRequired, C::unknown})
        EXPECT_FALSE(FileDownloader::isRetryable(std::make_exception_ptr(http::URLError(code))));
    EXPECT_FALSE(FileDownloader::isRetryable(std::make_exception_ptr(InstallError::downloadFailed(503))));
    EXPECT_FALSE(FileDownloader::isRetryable(nullptr));
}

}  // namespace
}  // namespace brisel
