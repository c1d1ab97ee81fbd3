// Finding the render server's worker process of a guest context: among this process's children, a
// render server (its arguments hold "--socket-fd"), and among its children the worker whose
// arguments hold "--worker-context-id" with exactly the context id.
#include "hypervisor/gpu/bridge/Quillon.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The whole of a /proc file, or what could be read of it: a process may end while it is read, and
// the stream library answers that with an exception, which must not leave this C entry point.
std::string procFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    return text;
}

// The children of a process, at most `limit`, from every thread's children list.
std::vector<pid_t> childrenOf(pid_t parent, size_t limit) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder) return children;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::istringstream list(procFile(tasks + "/" + entry->d_name + "/children"));
        for (long child; list >> child && children.size() < limit;) children.push_back(pid_t(child));
    }
    closedir(folder);
    return children;
}

// The value after `name` in the process's arguments (the executable path is skipped), at most 31
// characters; empty when the name isn't there.
std::string argumentAfter(pid_t process, const std::string& name) {
    const std::string block = procFile("/proc/" + std::to_string(process) + "/cmdline");
    std::vector<std::string> arguments;
    for (size_t at = 0; at < block.size();) {
        size_t end = block.find('\0', at);
        if (end == std::string::npos) end = block.size();
        arguments.push_back(block.substr(at, end - at));
        at = end + 1;
    }
    for (size_t i = 1; i + 1 < arguments.size(); ++i)
        if (arguments[i] == name) return arguments[i + 1].substr(0, 31);
    return {};
}

bool hasArgument(pid_t process, const std::string& name) {
    const std::string block = procFile("/proc/" + std::to_string(process) + "/cmdline");
    for (size_t at = block.find('\0'); at != std::string::npos && at < block.size();) {
        const size_t end = block.find('\0', at + 1);
        if (block.compare(at + 1, (end == std::string::npos ? block.size() : end) - at - 1, name) == 0) return true;
        at = end;
    }
    return false;
}

}  // namespace

extern "C" int quillon_find_worker(uint32_t context) {
    const std::string wanted = std::to_string(context);
    for (pid_t server : childrenOf(getpid(), 64)) {
        if (!hasArgument(server, "--socket-fd")) continue;
        for (pid_t worker : childrenOf(server, 1024))
            if (argumentAfter(worker, "--worker-context-id") == wanted) return int(worker);
    }
    return 0;
}
