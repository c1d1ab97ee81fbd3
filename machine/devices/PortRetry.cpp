#include "machine/devices/PortRetry.h"

#include <algorithm>

namespace brisel {

PortRetry::PortRetry(dispatch::Queue queue) : m_queue(std::move(queue)) {}

PortRetry::~PortRetry() { cancel(); }

std::optional<std::string> PortRetry::problemText(const std::vector<uint16_t>& failedPorts) {
    std::vector<uint16_t> ports = failedPorts;
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.empty()) return std::nullopt;
    if (ports.size() == 1)
        return "Port " + std::to_string(ports[0]) +
               " can't be forwarded: another program on this computer uses it, or it needs more rights.";
    std::string list;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) list += i + 1 == ports.size() ? " and " : ", ";
        list += std::to_string(ports[i]);
    }
    return "Ports " + list + " can't be forwarded: other programs on this computer use them, or they need more rights.";
}

void PortRetry::begin(Attempt tryPorts, Report report) {
    cancel();
    m_attempt = std::move(tryPorts);
    m_report = std::move(report);
    m_delay = firstDelay;
    uint64_t generation = m_generation;
    // The first attempt runs at once, yet after the caller's own work on the queue.
    m_timer.emplace(m_queue);
    m_timer->setEventHandler([this, generation] { this->attempt(generation); });
    m_timer->schedule(dispatch::Duration::zero());
    m_timer->resume();
}

void PortRetry::cancel() {
    ++m_generation;
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
    m_attempt = nullptr;
    m_report = nullptr;
}

void PortRetry::attempt(uint64_t generation) {
    if (generation != m_generation || !m_attempt) return;
    std::vector<uint16_t> failed = m_attempt();
    if (generation != m_generation) return;  // the attempt cancelled us
    auto problem = problemText(failed);
    if (problem != m_problem) {
        auto previous = m_problem;
        m_problem = problem;
        if (m_report) m_report(problem, previous);
        if (generation != m_generation) return;
    }
    bool retries = std::any_of(failed.begin(), failed.end(), [](uint16_t port) { return port > 1023; });
    if (!retries) {
        if (m_timer) m_timer->cancel();
        m_timer.reset();
        return;
    }
    m_timer->schedule(m_delay);
    m_delay = std::min(m_delay * 2, longestDelay);
}

}  // namespace brisel
