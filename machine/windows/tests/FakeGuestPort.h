#pragma once
// A guest program on a console port, as tests need it: hears what the host sends over a real
// AgentChannel and says what the test tells it to.
#include <mutex>
#include <string>
#include <vector>

#include "hypervisor/virtio/AgentChannel.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {

class FakeGuestPort {
public:
    FakeGuestPort() : FakeGuestPort(std::make_shared<korvane::AgentChannel>()) {}
    // On a channel a machine made, before a console carries it.
    explicit FakeGuestPort(std::shared_ptr<korvane::AgentChannel> existing) : channel(std::move(existing)) {
        channel->bind([this](std::vector<uint8_t> bytes) {
            std::lock_guard guard(lock);
            pending.append(bytes.begin(), bytes.end());
        });
    }
    void say(const std::string& line) {
        std::string text = line + "\n";
        channel->receive({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        dispatch::settle();
    }
    // Lines the host sent since the last call, without the polls unless asked.
    std::vector<std::string> heard(bool withPolls = false) {
        std::lock_guard guard(lock);
        std::vector<std::string> lines;
        size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            std::string line = pending.substr(start, end - start);
            if (withPolls || line != "poll") lines.push_back(line);
            start = end + 1;
        }
        pending.erase(0, start);
        return lines;
    }
    int polls() {
        int count = 0;
        for (const auto& line : heard(true)) count += line == "poll";
        return count;
    }
    std::shared_ptr<korvane::AgentChannel> channel;

private:
    std::mutex lock;
    std::string pending;
};

}  // namespace brisel
