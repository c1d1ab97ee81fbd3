#include "platform/dispatch/detail/TimerTable.h"

namespace dispatch::detail {

TimerTable::TimerID TimerTable::add(Time deadline, std::function<void()> fire) {
    TimerID id = m_nextID++;
    m_timers.emplace(std::pair(deadline, id), std::move(fire));
    m_deadlines.emplace(id, deadline);
    return id;
}

std::optional<Time> TimerTable::nextDeadline() const {
    if (m_timers.empty()) return std::nullopt;
    return m_timers.begin()->first.first;
}

std::optional<TimerTable::Due> TimerTable::takeDue(Time limit) {
    if (m_timers.empty() || m_timers.begin()->first.first > limit) return std::nullopt;
    auto entry = m_timers.extract(m_timers.begin());
    m_deadlines.erase(entry.key().second);
    return Due{entry.key().second, entry.key().first, std::move(entry.mapped())};
}

std::optional<TimerTable::Due> TimerTable::take(TimerID id) {
    auto found = m_deadlines.find(id);
    if (found == m_deadlines.end()) return std::nullopt;
    auto entry = m_timers.extract(std::pair(found->second, id));
    m_deadlines.erase(found);
    return Due{id, entry.key().first, std::move(entry.mapped())};
}

void TimerTable::fire(Due& due, std::unique_lock<std::mutex>& lock) {
    m_firing.emplace(due.id, std::this_thread::get_id());
    lock.unlock();
    due.fire();
    due.fire = nullptr;
    lock.lock();
    m_firing.erase(due.id);
    m_fired.notify_all();
}

bool TimerTable::cancel(TimerID id, std::unique_lock<std::mutex>& lock) {
    if (take(id)) return true;
    auto firing = m_firing.find(id);
    if (firing != m_firing.end() && firing->second != std::this_thread::get_id())
        m_fired.wait(lock, [&] { return !m_firing.contains(id); });
    return false;
}

}  // namespace dispatch::detail
