#pragma once
// A small btrfs volume on a loop device, mounted in a temporary folder for the life of the object, so
// that tests see real clones. `available()` is false (with `reason()`) when this machine cannot make
// one: not root, no loop devices, no btrfs support.
#include <filesystem>
#include <string>

namespace files::testing {

class BtrfsLoopMount {
public:
    BtrfsLoopMount();
    ~BtrfsLoopMount();
    BtrfsLoopMount(const BtrfsLoopMount&) = delete;
    BtrfsLoopMount& operator=(const BtrfsLoopMount&) = delete;

    bool available() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }
    const std::filesystem::path& path() const { return m_mountPoint; }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_mountPoint;
    bool m_mounted = false;
    std::string m_reason;
};

}  // namespace files::testing
