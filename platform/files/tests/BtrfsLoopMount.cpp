#include "platform/files/tests/BtrfsLoopMount.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace files::testing {

namespace fs = std::filesystem;

namespace {

int runQuietly(std::vector<std::string> arguments) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

BtrfsLoopMount::BtrfsLoopMount() {
    if (::geteuid() != 0) {
        m_reason = "mounting a btrfs loop volume needs root";
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "brisel-btrfs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        m_reason = "no temporary folder";
        return;
    }
    m_folder = pattern;
    fs::path image = m_folder / "volume.img";
    m_mountPoint = m_folder / "mnt";
    fs::create_directory(m_mountPoint);
    if (runQuietly({"truncate", "-s", "300M", image.string()}) != 0) {
        m_reason = "cannot make the volume file";
        return;
    }
    if (runQuietly({"mkfs.btrfs", "-q", "-f", image.string()}) != 0) {
        m_reason = "mkfs.btrfs failed (is btrfs-progs installed?)";
        return;
    }
    if (runQuietly({"mount", "-o", "loop", image.string(), m_mountPoint.string()}) != 0) {
        m_reason = "the loop mount of a btrfs volume failed (no loop devices or no btrfs in this kernel)";
        return;
    }
    m_mounted = true;
}

BtrfsLoopMount::~BtrfsLoopMount() {
    if (m_mounted) runQuietly({"umount", m_mountPoint.string()});
    if (!m_folder.empty()) {
        std::error_code error;
        fs::remove_all(m_folder, error);
    }
}

}  // namespace files::testing
