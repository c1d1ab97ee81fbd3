#include "machine/agents/VMControlListener.h"

#include "machine/agents/VMControlServer.h"
#include "machine/agents/tests/AgentsTestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/virtualization/SocketDevice.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace brisel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        dispatch::drainMain();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// An agent inside the guest: connects to the host port and speaks lines.
struct GuestAgent {
    int fd = -1;
    std::string received;
    explicit GuestAgent(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~GuestAgent() {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& line) { (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL); }
    bool poll() {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            char buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return false;
            received.append(buffer, size_t(n));
        }
        return true;
    }
    json answer() {
        EXPECT_TRUE(pumpUntil([&] { poll(); return received.find('\n') != std::string::npos; }));
        auto end = received.find('\n');
        if (end == std::string::npos) return nullptr;
        json parsed = json::parse(received.substr(0, end));
        received.erase(0, end + 1);
        return parsed;
    }
};

class GuestListener : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = fs::temp_directory_path() / ("agents-vsock-" + UUID::random().string().substr(0, 8));
        fs::create_directories(runtime);
        server = VMControlServer::make(backend.make());
        listener = VMControlListener::make(
            server, [this] { return keys; }, [] { return std::string("Brisel Tools must present this user's key."); },
            [this] { return keysMayCome; });
        device = virtualization::SocketDevice::make(runtime);
        std::weak_ptr<VMControlListener> weak = listener;
        device->setListener(VMControlListener::port, [weak](std::shared_ptr<virtualization::SocketConnection> link) {
            auto self = weak.lock();
            return self && self->shouldAccept(std::move(link));
        });
        path = virtualization::SocketDevice::hostPortPath(runtime, VMControlListener::port);
    }
    void TearDown() override {
        listener->closeAll();
        device->removeListener(VMControlListener::port);
        pumpUntil([] { return false; }, std::chrono::milliseconds(20));
        fs::remove_all(runtime);
    }
    std::string statusLine(int id = 1) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", "brisel_status"}, {"arguments", json::object()}}}}.dump() + "\n";
    }
    const std::string initializeLine =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n";

    fs::path runtime, path;
    testing::RecordingBackend backend;
    std::shared_ptr<VMControlServer> server;
    std::shared_ptr<VMControlListener> listener;
    std::shared_ptr<virtualization::SocketDevice> device;
    VMControlListener::KeyTable keys{{501, "key-of-501"}, {502, "key-of-502"}};
    bool keysMayCome = true;
};

TEST_F(GuestListener, AuthProvesTheUser) {
    GuestAgent agent(path);
    agent.send("auth key-of-502\n" + initializeLine + statusLine());
    EXPECT_TRUE(agent.answer().contains("result"));
    auto status = agent.answer()["result"]["structuredContent"];
    EXPECT_EQ(status["authorized"], true);
    ASSERT_EQ(listener->connectionCount(), 1u);
}

TEST_F(GuestListener, WrongOrLateKeysAreRefused) {
    // A wrong key, no key, and a key after the first line (handed on as a line: two -32700 answers).
    const struct { std::string first; int invalidLines; } cases[] = {
        {"auth key-of-50\n", 0}, {"", 0}, {"hello\nauth key-of-501\n", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        GuestAgent agent(path);
        agent.send(c.first + initializeLine + statusLine());
        for (int i = 0; i < c.invalidLines; ++i) EXPECT_EQ(agent.answer()["error"]["code"], -32700);
        EXPECT_TRUE(agent.answer().contains("result"));
        auto status = agent.answer()["result"]["structuredContent"];
        EXPECT_EQ(status["authorized"], false);
        EXPECT_EQ(status["reason"], "Brisel Tools must present this user's key.");
    }
}

TEST_F(GuestListener, ASharedKeyProvesNobody) {
    keys = {{501, "same"}, {502, "same"}};
    GuestAgent agent(path);
    agent.send("auth same\n" + initializeLine + statusLine());
    agent.answer();
    EXPECT_EQ(agent.answer()["result"]["structuredContent"]["authorized"], false);
}

TEST_F(GuestListener, KeysChangedProvesOrDrops) {
    GuestAgent proved(path);
    proved.send("auth key-of-501\n" + initializeLine);
    proved.answer();
    keys.clear();  // no table yet for the second: its first request waits for one
    keysMayCome = false;
    GuestAgent waiting(path);
    waiting.send("auth key-of-503\n" + initializeLine);
    waiting.answer();
    keys = {{503, "key-of-503"}};
    listener->keysChanged(keys);  // 501's key is gone: that connection is dropped
    EXPECT_TRUE(pumpUntil([&] { return !proved.poll(); }));
    waiting.send(statusLine());
    EXPECT_EQ(waiting.answer()["result"]["structuredContent"]["authorized"], true);
}

TEST_F(GuestListener, FirstRequestWaitsForKeysThatAreComing) {
    keys.clear();
    GuestAgent agent(path);
    agent.send("auth key-of-501\n" + initializeLine);
    auto started = std::chrono::steady_clock::now();
    // The table arrives a moment later; the waiting request then goes on as the proved user.
    bool arrived = pumpUntil([&] {
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(600) && keys.empty()) {
            keys = {{501, "key-of-501"}};
            listener->keysChanged(keys);
        }
        agent.poll();
        return agent.received.find('\n') != std::string::npos;
    });
    ASSERT_TRUE(arrived);
    agent.send(statusLine());
    agent.answer();
    EXPECT_EQ(agent.answer()["result"]["structuredContent"]["authorized"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(GuestListener, NinthConnectionEvictsTheOldestUnproved) {
    std::vector<std::unique_ptr<GuestAgent>> agents;
    auto first = std::make_unique<GuestAgent>(path);
    first->send("hello\n");
    ASSERT_TRUE(pumpUntil([&] { return listener->connectionCount() == 1; }));
    for (int i = 0; i < 7; ++i) {
        agents.push_back(std::make_unique<GuestAgent>(path));
        agents.back()->send("auth key-of-501\n");
    }
    ASSERT_TRUE(pumpUntil([&] { return listener->connectionCount() == 8; }));
    GuestAgent ninth(path);
    ASSERT_TRUE(pumpUntil([&] { return !first->poll(); }));  // the unproved one went
    EXPECT_EQ(listener->connectionCount(), 8u);
}

TEST(GuestKeys, MatchWholeKeysOnly) {
    EXPECT_TRUE(VMControlListener::keyMatches("abc", "abc"));
    EXPECT_FALSE(VMControlListener::keyMatches("abc", "abd"));
    EXPECT_FALSE(VMControlListener::keyMatches("abc", "abc "));
    EXPECT_FALSE(VMControlListener::keyMatches("", "x"));
}

}  // namespace
}  // namespace brisel
