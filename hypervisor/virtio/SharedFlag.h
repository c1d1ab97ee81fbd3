#pragma once
// A Boolean shared between threads; every read and write takes the flag's lock.
#include <mutex>

namespace korvane {

class SharedFlag {
public:
    bool value() const {
        std::lock_guard guard(m_lock);
        return m_value;
    }
    void set(bool value) {
        std::lock_guard guard(m_lock);
        m_value = value;
    }

private:
    mutable std::mutex m_lock;
    bool m_value = false;
};

}  // namespace korvane
