#pragma once
// The serial output of a machine, collected as it comes, with waits for a text to appear.
#include "hypervisor/platform/PL011.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace korvane::testing {

class GuestConsole {
public:
    void attach(PL011& uart) {
        uart.onOutput = [this](uint8_t byte) {
            std::lock_guard guard(m_lock);
            m_text.push_back(char(byte));
            m_changed.notify_all();
        };
    }
    bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_text.find(text) != std::string::npos; });
    }
    // Waits until the output holds `count` line feeds.
    bool waitForLines(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return size_t(std::count(m_text.begin(), m_text.end(), '\n')) >= count; });
    }
    std::string text() {
        std::lock_guard guard(m_lock);
        return m_text;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_text;
};

}  // namespace korvane::testing
