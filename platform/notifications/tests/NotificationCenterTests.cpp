#include "platform/notifications/NotificationCenter.h"

#include "foundation/SocketLock.h"
#include "foundation/tests/FuzzReplay.h"
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/notifications/FuzzTargets.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using Notification = NotificationCenter::Notification;

// Collects what an observer receives, on a queue of its own.
class Inbox {
public:
    Inbox() : queue("inbox") {}
    NotificationCenter::Token observe(NotificationCenter& center, const std::string& name) {
        return center.addObserver(name, queue, [this](const Notification& notification) {
            std::lock_guard lock(m_mutex);
            m_received.push_back(notification);
            m_arrived.notify_all();
        });
    }
    // Waits (real time, at most 10 s) until `count` notifications arrived; answers what arrived.
    std::vector<Notification> waitFor(size_t count) {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, 10s, [&] { return m_received.size() >= count; });
        return m_received;
    }
    size_t count() {
        queue.sync([] {});
        std::lock_guard lock(m_mutex);
        return m_received.size();
    }
    dispatch::Queue queue;

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Notification> m_received;
};

class NotificationCenterTest : public ::testing::Test {
protected:
    testing::TemporaryFolder m_root;
    const std::filesystem::path folder = m_root / "notifications";

    size_t socketsInFolder() {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".sock") ++count;
        return count;
    }
};

TEST_F(NotificationCenterTest, ReachesObserversOfOtherCentersAndItsOwn) {
    NotificationCenter observing(folder), posting(folder);
    Inbox remote, local, other;
    auto a = remote.observe(observing, "com.dravik.Brisel.report");
    auto b = local.observe(posting, "com.dravik.Brisel.report");
    auto c = other.observe(observing, "com.dravik.Brisel.menu");
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(observing.socketPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const PropertyList::Data bytes{{0, 1, 2, 255}};
    posting.post("com.dravik.Brisel.report",
                 {{"report", bytes}, {"activate", true}, {"machine", "*"}, {"count", int64_t(-7)}});
    auto got = remote.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "com.dravik.Brisel.report");
    EXPECT_EQ(got[0].userInfo.at("report").data(), bytes);
    EXPECT_TRUE(got[0].userInfo.at("activate").boolean());
    EXPECT_EQ(got[0].userInfo.at("machine").string(), "*");
    EXPECT_EQ(got[0].userInfo.at("count").integer(), -7);
    EXPECT_EQ(local.waitFor(1).size(), 1u);  // the poster's own observer, without its socket
    posting.flush();
    EXPECT_EQ(other.count(), 0u);
}

TEST_F(NotificationCenterTest, KeepsOrderAndStopsWhenTheTokenIsReleased) {
    NotificationCenter observing(folder), posting(folder);
    Inbox inbox;
    auto token = inbox.observe(observing, "n");
    for (int i = 0; i < 200; ++i) posting.post("n", {{"i", i}});
    auto got = inbox.waitFor(200);
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[size_t(i)].userInfo.at("i").integer(), i);
    token.reset();
    posting.post("n", {{"i", 200}});
    posting.flush();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inbox.count(), 200u);
}

TEST_F(NotificationCenterTest, RefusesWhatCannotTravel) {
    NotificationCenter center(folder);
    const struct {
        const char* name;
        NotificationCenter::UserInfo userInfo;
        const char* words;
    } cases[] = {
        {"too large", {{"library", PropertyList::Data{std::vector<uint8_t>(NotificationCenter::maximumPostSize + 1)}}},
         "more than the 64 MiB"},
        {"a real number", {{"x", 1.5}}, "only text, data, Booleans and integers"},
        {"a nested list", {{"x", PropertyList::Array{1, 2}}}, "only text, data, Booleans and integers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            center.post("n", c.userInfo);
            ADD_FAILURE() << "posted";
        } catch (const NotificationCenter::Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.words), std::string::npos) << failure.what();
        }
    }
}

TEST_F(NotificationCenterTest, CarriesLargePostsWhole) {
    NotificationCenter observing(folder), posting(folder);
    Inbox inbox;
    auto token = inbox.observe(observing, "big");
    std::vector<uint8_t> library(20u << 20);
    for (size_t i = 0; i < library.size(); ++i) library[i] = uint8_t(i * 7);
    posting.post("big", {{"reply", PropertyList::Data{library}}});
    auto got = inbox.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].userInfo.at("reply").data().bytes == library);
}

// Writes raw bytes to a center's socket as a peer of our own user would.
void sendRaw(const std::filesystem::path& socket, const std::vector<uint8_t>& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ::close(fd);
}

TEST_F(NotificationCenterTest, DropsFramesThatDoNotDecodeAndGoesOn) {
    NotificationCenter observing(folder), posting(folder);
    Inbox inbox;
    auto token = inbox.observe(observing, "n");
    std::vector<uint8_t> garbage{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
    auto wrongValue = NotificationCenter::encodeFrame("n", {});
    sendRaw(observing.socketPath(), garbage);
    // A frame whose user info holds a real number: decodes as a property list but is no notification.
    std::vector<uint8_t> body = PropertyList(PropertyList::Dictionary{
                                                 {"name", "n"}, {"userInfo", PropertyList::Dictionary{{"x", 2.5}}}})
                                    .encode();
    std::vector<uint8_t> frame{0, 0, 0, 0};
    frame[2] = uint8_t(body.size() >> 8);
    frame[3] = uint8_t(body.size());
    frame.insert(frame.end(), body.begin(), body.end());
    sendRaw(observing.socketPath(), frame);
    sendRaw(observing.socketPath(), {0xff, 0xff, 0xff, 0xff});  // a length no poster sends
    posting.post("n", {{"ok", true}});
    auto got = inbox.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].userInfo.at("ok").boolean());
    for (int i = 0; i < 100 && observing.droppedFrames() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(observing.droppedFrames(), 3u);
}

TEST_F(NotificationCenterTest, SocketOfAKilledObserverIsRemovedAndSlowsNothing) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        NotificationCenter center(folder);
        auto token = center.addObserver("n", dispatch::Queue("child"), [](const Notification&) {});
        char byte = 1;
        [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(socketsInFolder(), 1u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    NotificationCenter observing(folder), posting(folder);
    Inbox inbox;
    auto token = inbox.observe(observing, "n");
    EXPECT_EQ(socketsInFolder(), 2u);  // the dead one and ours
    const auto start = std::chrono::steady_clock::now();
    posting.post("n", {});
    EXPECT_EQ(inbox.waitFor(1).size(), 1u);
    posting.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(socketsInFolder(), 1u);
    size_t locks = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".lock") ++locks;
    EXPECT_EQ(locks, 1u);
}

TEST_F(NotificationCenterTest, APeerThatReadsNothingIsDroppedAfterTenSeconds) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // A live observer (its lock held) that never accepts, so nothing it is sent is read.
    const auto socket = folder / "1-deadbeef.sock";
    int lock = SocketLock::acquire(SocketLock::pathFor(socket));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);

    NotificationCenter posting(folder);
    posting.post("n", {{"x", PropertyList::Data{std::vector<uint8_t>(16u << 20)}}});
    std::this_thread::sleep_for(200ms);
    clock->advance(11s);
    const auto start = std::chrono::steady_clock::now();
    posting.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Its socket stays: the process is alive, it only lost what was queued.
    EXPECT_TRUE(std::filesystem::exists(socket));
    ::close(fd);
    ::close(lock);
}

TEST_F(NotificationCenterTest, AnotherUserIsClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    NotificationCenter observing(folder);
    Inbox inbox;
    auto token = inbox.observe(observing, "n");
    const auto socket = observing.socketPath();
    const auto frame = NotificationCenter::encodeFrame("n", {{"from", "stranger"}});
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The folder is closed to it.
        struct stat status {};
        if (::stat(socket.c_str(), &status) == 0) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Let it reach the socket anyway: the observer must still close its connection unread.
    ::chmod(m_root.path().c_str(), 0711);
    ::chmod(folder.c_str(), 0711);
    ::chmod(socket.c_str(), 0666);
    child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        if (::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        [[maybe_unused]] auto sent = ::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::_exit(0);
    }
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int i = 0; i < 100 && observing.refusedPeers() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(observing.refusedPeers(), 1u);
    EXPECT_EQ(inbox.count(), 0u);
}

TEST(NotificationFuzzInputs, FrameReader) {
    testing::replayFuzzInputs(BRISEL_NOTIFICATIONS_FUZZ_INPUTS, {{"Frame", fuzzNotificationFrame}});
}

}  // namespace
}  // namespace brisel
