// Finding the render server's worker process of a guest context: among this process's children, a
// render server (its arguments hold "--socket-fd"), and among its children the worker whose
// arguments hold "--worker-context-id" with exactly the context id.
#include "hypervisor/gpu/bridge/Quillon.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The children of a process, at most `limit`, from every thread's children list.
std::vector<pid_t> childrenOf(pid_t parent, size_t limit) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder) return children;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        for (long child; list >> child && children.size() < limit;) children.push_back(pid_t(child));
    }
    closedir(folder);
    return children;
}

// The value after `name` in the process's arguments (the executable path is skipped), at most 31
// characters; empty when the name isn't there.
std::string argumentAfter(pid_t process, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(process) + "/cmdline", std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(in)), {});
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
    std::ifstream in("/proc/" + std::to_string(process) + "/cmdline", std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(in)), {});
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
