#pragma once
// The observable side of observation with automatic read tracking: a model object's observable
// property records each read made while an ObservedUpdate runs its update, and a change of it makes
// those updates run again (see ObservedUpdate.h). Reads and changes may happen on any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace brisel {

class ObservationSubject {
public:
    ObservationSubject();
    ~ObservationSubject();
    ObservationSubject(const ObservationSubject&) = delete;
    ObservationSubject& operator=(const ObservationSubject&) = delete;

    // Records a read in the updates running on this thread.
    void accessed() const;
    // Tells the updates that read this since their last run; each re-runs once on the main queue.
    void changed();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// A value whose reads are tracked and whose writes notify.
template <class T>
class Observable {
public:
    Observable() = default;
    explicit Observable(T value) : m_value(std::move(value)) {}

    T get() const {
        m_subject.accessed();
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    // Reads without being tracked.
    T peek() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_value = std::move(value);
        }
        m_subject.changed();
    }
    // Changes the value in place (a set or a table) and notifies once.
    template <class Change>
    void modify(Change&& change) {
        {
            std::lock_guard lock(m_mutex);
            change(m_value);
        }
        m_subject.changed();
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
    ObservationSubject m_subject;
};

}  // namespace brisel
