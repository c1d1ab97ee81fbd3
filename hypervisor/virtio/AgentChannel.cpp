#include "hypervisor/virtio/AgentChannel.h"

#include "hypervisor/virtio/AgentTransfer.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/virtio/UTF8.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <chrono>

namespace korvane {

namespace {

// Newline characters removed from both ends of a received line: LF, VT, FF, CR, U+0085,
// U+2028 and U+2029.
std::string trimNewlines(std::string line) {
    auto newlineAtEnd = [](std::string_view s) -> size_t {
        if (s.empty()) return 0;
        char c = s.back();
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
        if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\x85") return 2;
        if (s.size() >= 3 && (s.substr(s.size() - 3) == "\xE2\x80\xA8" || s.substr(s.size() - 3) == "\xE2\x80\xA9")) return 3;
        return 0;
    };
    auto newlineAtStart = [](std::string_view s) -> size_t {
        if (s.empty()) return 0;
        char c = s.front();
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
        if (s.substr(0, 2) == "\xC2\x85") return 2;
        if (s.substr(0, 3) == "\xE2\x80\xA8" || s.substr(0, 3) == "\xE2\x80\xA9") return 3;
        return 0;
    };
    while (size_t n = newlineAtEnd(line)) line.resize(line.size() - n);
    size_t start = 0;
    while (size_t n = newlineAtStart(std::string_view(line).substr(start))) start += n;
    return line.substr(start);
}

std::string traceText(const std::string& arrow, const std::string& line, bool withText) {
    std::string text = arrow;
    if (withText) text += firstCharacters(line, 40);
    text += (withText ? " (" : "(") + std::to_string(line.size()) + " bytes)";
    return text;
}

}  // namespace

AgentChannel::AgentChannel() = default;

AgentChannel::~AgentChannel() = default;

bool AgentChannel::tracing() const { return traceEnabled("agent"); }

void AgentChannel::send(const std::string& line) {
    std::function<void(std::vector<uint8_t>)> transmit;
    bool withText;
    {
        std::lock_guard guard(m_lock);
        transmit = m_transmit;
        withText = m_tracesLineText;
    }
    if (tracing() && line != "poll") {
        std::string text = traceText("→ ", line, withText);
        if (!transmit) text += ", no port";
        writeTrace("agent", text);
    }
    if (!transmit) return;
    std::vector<uint8_t> bytes(line.begin(), line.end());
    bytes.push_back('\n');
    transmit(std::move(bytes));
}

void AgentChannel::receive(std::span<const uint8_t> bytes) {
    std::vector<std::string> lines;
    {
        std::lock_guard guard(m_lock);
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
        size_t consumed = 0;
        size_t search = m_scanned;
        for (;;) {
            auto it = std::find(m_buffer.begin() + std::ptrdiff_t(search), m_buffer.end(), uint8_t('\n'));
            if (it == m_buffer.end()) break;
            size_t at = size_t(it - m_buffer.begin());
            std::string_view raw(reinterpret_cast<const char*>(m_buffer.data() + consumed), at - consumed);
            lines.push_back(trimNewlines(repairUTF8(raw)));
            consumed = at + 1;
            search = consumed;
        }
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(consumed));
        m_scanned = m_buffer.size();
        if (m_buffer.size() > maximumBuffer) {
            m_buffer.clear();
            m_buffer.shrink_to_fit();
            m_scanned = 0;
        }
    }
    if (lines.empty()) return;

    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (*it == "hello" || it->rfind("hello ", 0) == 0) {
            {
                std::lock_guard guard(m_lock);
                m_legacyAgent = *it == "hello";
                m_features.clear();
            }
            if (onHello) onHello();
            break;
        }
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->rfind("features ", 0) == 0) {
            std::set<std::string> words;
            size_t start = 9;
            while (start <= it->size()) {
                size_t space = it->find(' ', start);
                std::string word = it->substr(start, space == std::string::npos ? std::string::npos : space - start);
                if (!word.empty()) words.insert(word);
                if (space == std::string::npos) break;
                start = space + 1;
            }
            {
                std::lock_guard guard(m_lock);
                m_features = std::move(words);
            }
            if (onFeatures) onFeatures();
            break;
        }
    }
    for (const std::string& line : lines) handleLine(line);
}

void AgentChannel::handleLine(const std::string& line) {
    if (tracing() && line != "idle") {
        bool withText;
        {
            std::lock_guard guard(m_lock);
            withText = m_tracesLineText;
        }
        writeTrace("agent", traceText("← ", line, withText));
    }
    auto transfer = this->transfer();
    if (line == "ok" || line.rfind("no ", 0) == 0 || line.rfind("get-", 0) == 0) {
        transfer->queue().async([transfer, line] { transfer->handleReply(line); });
        return;
    }
    if (onLine) onLine(line);
}

void AgentChannel::setPortOpen(bool open, bool guestGone) {
    if (!open) {
        {
            std::lock_guard guard(m_lock);
            m_buffer.clear();
            m_scanned = 0;
        }
        transfer()->connectionLost();
    }
    if (guestGone && onGuestGone) onGuestGone();
    if (onConnection) onConnection(open);
}

void AgentChannel::resumeAfterRestore(bool sendsHello) {
    if (onConnection) onConnection(true);
    if (!sendsHello) return;
    std::weak_ptr<AgentChannel> weak = weak_from_this();
    dispatch::global(dispatch::QoS::standard).asyncAfter(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->send("hello");
    });
}

bool AgentChannel::legacyAgent() const {
    std::lock_guard guard(m_lock);
    return m_legacyAgent;
}

void AgentChannel::setLegacyAgent(bool value) {
    std::lock_guard guard(m_lock);
    m_legacyAgent = value;
}

std::set<std::string> AgentChannel::features() const {
    std::lock_guard guard(m_lock);
    return m_features;
}

std::shared_ptr<AgentTransfer> AgentChannel::transfer() {
    std::lock_guard guard(m_transferLock);
    if (!m_transfer) {
        std::weak_ptr<AgentChannel> weak = weak_from_this();
        m_transfer = AgentTransfer::create([weak](const std::string& line) {
            if (auto self = weak.lock()) self->send(line);
        });
    }
    return m_transfer;
}

void AgentChannel::bind(std::function<void(std::vector<uint8_t>)> transmit) {
    std::lock_guard guard(m_lock);
    m_transmit = std::move(transmit);
    m_buffer.clear();
    m_scanned = 0;
}

void AgentChannel::unbind() { bind(nullptr); }

void AgentChannel::setTracesLineText(bool value) {
    std::lock_guard guard(m_lock);
    m_tracesLineText = value;
}

}  // namespace korvane
