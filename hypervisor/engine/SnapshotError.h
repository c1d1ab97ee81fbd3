#pragma once
// A saved session that cannot be restored into this machine.
#include <stdexcept>
#include <string>

namespace korvane {

class SnapshotError : public std::runtime_error {
public:
    // "The saved session can't be restored: <reason>."
    static SnapshotError incompatible(const std::string& reason) { return SnapshotError(reason); }
    const std::string& reason() const { return m_reason; }

private:
    explicit SnapshotError(const std::string& reason)
        : std::runtime_error("The saved session can't be restored: " + reason + "."), m_reason(reason) {}
    std::string m_reason;
};

}  // namespace korvane
