#pragma once
// A channel of newline-terminated UTF-8 lines between the host and one program in the guest,
// carried by a console port. It frames lines, recognises the agent's greeting and feature
// announcement, routes file-transfer replies to its AgentTransfer and hands other lines to onLine.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace korvane {

class AgentTransfer;

class AgentChannel final : public std::enable_shared_from_this<AgentChannel> {
public:
    // An unterminated line longer than this is dropped.
    static constexpr size_t maximumBuffer = size_t(64) << 20;

    // Owned through std::shared_ptr (the transfer and delayed sends hold it weakly).
    AgentChannel();
    ~AgentChannel();

    // Handlers, set by the channel's owners; never called with the channel's lock held.
    std::function<void(const std::string&)> onLine;
    std::function<void(bool)> onConnection;
    std::function<void()> onGuestGone;
    std::function<void()> onHello;
    std::function<void()> onFeatures;

    // From any thread: one line to the guest; lost while no console carries the channel.
    void send(const std::string& line);
    // The bytes of one guest transmit buffer (never twice at once, never under the console's lock).
    void receive(std::span<const uint8_t> bytes);
    void setPortOpen(bool open, bool guestGone);
    void resumeAfterRestore(bool sendsHello);

    bool legacyAgent() const;
    void setLegacyAgent(bool value);
    std::set<std::string> features() const;
    std::shared_ptr<AgentTransfer> transfer();

    // The console binding the channel to its port (and unbinding it); both empty the buffer.
    void bind(std::function<void(std::vector<uint8_t>)> transmit);
    void unbind();
    // Lines of some ports carry secrets (the sign-in port's passwords): their text is never traced.
    void setTracesLineText(bool value);

private:
    void handleLine(const std::string& line);
    bool tracing() const;

    mutable std::mutex m_lock;
    std::function<void(std::vector<uint8_t>)> m_transmit;
    std::vector<uint8_t> m_buffer;
    size_t m_scanned = 0;
    bool m_legacyAgent = false;
    std::set<std::string> m_features;
    bool m_tracesLineText = true;
    std::mutex m_transferLock;
    std::shared_ptr<AgentTransfer> m_transfer;
};

}  // namespace korvane
