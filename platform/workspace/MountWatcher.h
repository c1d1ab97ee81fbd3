#pragma once
// Tells when a volume is mounted or unmounted: the kernel flags /proc/self/mountinfo with an urgent
// condition (POLLPRI) whenever the mount table changes.
namespace workspace {

class MountWatcher {
public:
    MountWatcher();  // throws brisel::FoundationError when the table can't be opened
    ~MountWatcher();
    MountWatcher(const MountWatcher&) = delete;
    MountWatcher& operator=(const MountWatcher&) = delete;

    // Watch for an exceptional condition (POLLPRI) on it.
    int descriptor() const { return m_fd; }
    // True when the table changed since the last call; reads it again so that the next change is
    // flagged anew. Doesn't block.
    bool takeChange();

private:
    int m_fd = -1;
};

}  // namespace workspace
