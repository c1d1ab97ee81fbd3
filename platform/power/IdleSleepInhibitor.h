#pragma once
// Keeps the computer from going to sleep while it is idle, for as long as the inhibitor is held:
// logind's "idle:sleep" inhibitor lock on the system bus. Without logind (no system bus, no
// login1 service, a refusal) nothing is held and the work simply runs.
#include <memory>
#include <string>

namespace power {

class IdleSleepInhibitor {
public:
    ~IdleSleepInhibitor();
    IdleSleepInhibitor(const IdleSleepInhibitor&) = delete;
    IdleSleepInhibitor& operator=(const IdleSleepInhibitor&) = delete;

    // The lock for `reason`, or none when logind gives none.
    static std::unique_ptr<IdleSleepInhibitor> acquire(const std::string& reason);
    int descriptor() const { return m_fd; }

private:
    explicit IdleSleepInhibitor(int fd) : m_fd(fd) {}
    int m_fd;  // closing it releases the lock
};

}  // namespace power
