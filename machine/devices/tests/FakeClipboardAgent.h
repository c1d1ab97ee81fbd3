#pragma once
// The macOS guest tools' clipboard agent as tests need it: connects to the host's port and keeps
// what the host sends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "machine/devices/GuestClipboard.h"
#include "machine/devices/HostPasteboard.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {

inline std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// The guest tools' clipboard agent: connects to the host's port and keeps what the host sends.
class FakeAgent {
public:
    explicit FakeAgent(const std::filesystem::path& socket) {
        descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        connected = ::connect(descriptor, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        reader = std::thread([this] {
            while (auto message = GuestClipboard::read(descriptor)) {
                std::lock_guard guard(lock);
                heard.push_back(std::move(*message));
            }
        });
    }
    ~FakeAgent() {
        ::shutdown(descriptor, SHUT_RDWR);
        reader.join();
        ::close(descriptor);
    }
    void say(const GuestClipboard::Message& message) { GuestClipboard::write(message, descriptor); }
    // The next message from the host, waiting up to a second of real time while the main queue runs.
    std::optional<GuestClipboard::Message> next() {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard guard(lock);
                if (!heard.empty()) {
                    GuestClipboard::Message message = std::move(heard.front());
                    heard.pop_front();
                    return message;
                }
            }
            dispatch::settle();
            usleep(2000);
        }
        return std::nullopt;
    }
    bool quiet() {
        for (int i = 0; i < 25; ++i) {
            dispatch::settle();
            usleep(2000);
        }
        std::lock_guard guard(lock);
        return heard.empty();
    }
    int descriptor = -1;
    bool connected = false;

private:
    std::thread reader;
    std::mutex lock;
    std::deque<GuestClipboard::Message> heard;
};

inline GuestClipboard::Item textItem(const std::string& text) {
    GuestClipboard::Item item;
    item[std::string(PasteboardType::text)] = std::vector<uint8_t>(text.begin(), text.end());
    return item;
}


}  // namespace brisel
