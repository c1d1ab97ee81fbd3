// writeFileAtomically under power cuts. The test process stands in for the C library's file calls
// (its own definitions come first at link time), records what the atomic write does to the files
// of the test's folder, and replays that record on a model of a file system after a power cut:
// a file's bytes are on disk only once the file was synced, a folder's names only once the folder
// was synced, and names not yet synced may or may not have reached the disk, in the order they
// were changed. At a cut after every step, whichever names reached the disk, the file must hold the
// old content or the new one: never a truncated, empty or missing file.
#include "foundation/AtomicFile.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Step {
    enum Kind { create, write, sync, rename, unlink } kind;
    std::string path;    // create, rename (from), unlink; sync: the path the descriptor was opened as
    std::string target;  // rename
    std::string bytes;   // write
};

struct Recorder {
    std::mutex lock;
    bool on = false;
    std::string folder;
    std::map<int, std::string> paths;  // open descriptors under the folder
    std::vector<Step> steps;

    bool watches(const std::string& path) const { return on && path.rfind(folder, 0) == 0; }
};

Recorder& recorder() {
    static Recorder shared;
    return shared;
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The stand-ins: they record, then do what the C library does.
extern "C" {

int mkostemp(char* pattern, int flags) {
    static auto real = next<int (*)(char*, int)>("mkostemp");
    int fd = real(pattern, flags);
    Recorder& r = recorder();
    std::lock_guard guard(r.lock);
    if (fd >= 0 && r.watches(pattern)) {
        r.paths[fd] = pattern;
        r.steps.push_back({Step::create, pattern, {}, {}});
    }
    return fd;
}

int open(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    int fd = real(path, flags, mode);
    Recorder& r = recorder();
    std::lock_guard guard(r.lock);
    if (fd >= 0 && r.watches(path)) r.paths[fd] = path;
    return fd;
}

ssize_t write(int fd, const void* data, size_t size) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    ssize_t written = real(fd, data, size);
    Recorder& r = recorder();
    if (r.on) {
        std::lock_guard guard(r.lock);
        if (auto it = r.paths.find(fd); it != r.paths.end() && written > 0)
            r.steps.push_back({Step::write, it->second, {}, std::string(static_cast<const char*>(data), size_t(written))});
    }
    return written;
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    Recorder& r = recorder();
    if (r.on) {
        std::lock_guard guard(r.lock);
        if (auto it = r.paths.find(fd); it != r.paths.end()) r.steps.push_back({Step::sync, it->second, {}, {}});
    }
    return real(fd);
}

int rename(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    int result = real(from, to);
    Recorder& r = recorder();
    std::lock_guard guard(r.lock);
    if (result == 0 && r.watches(to)) r.steps.push_back({Step::rename, from, to, {}});
    return result;
}

int unlink(const char* path) {
    static auto real = next<int (*)(const char*)>("unlink");
    int result = real(path);
    Recorder& r = recorder();
    std::lock_guard guard(r.lock);
    if (result == 0 && r.watches(path)) r.steps.push_back({Step::unlink, path, {}, {}});
    return result;
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    Recorder& r = recorder();
    {
        std::lock_guard guard(r.lock);
        r.paths.erase(fd);
    }
    return real(fd);
}

}  // extern "C"

namespace {

namespace fs = std::filesystem;

// The disk after a cut that came after the first `done` steps, when the first `namesLanded` of the
// unsynced name changes reached the disk (in order) and unsynced bytes reached it or not
// (`bytesLanded`). Returns what the target's name holds then; nothing when it names no file.
std::optional<std::string> afterCut(const std::vector<Step>& steps, size_t done, size_t namesLanded, bool bytesLanded,
                                    const std::string& folder, const std::string& target, const std::string& before) {
    struct Inode {
        std::string bytes, synced;
    };
    std::vector<Inode> inodes{{before, before}};
    std::map<std::string, size_t> names{{target, 0}}, syncedNames = names;
    std::vector<std::map<std::string, size_t>> pendingNames;  // the namespace after each unsynced change
    for (size_t i = 0; i < done; ++i) {
        const Step& s = steps[i];
        switch (s.kind) {
        case Step::create:
            inodes.push_back({});
            names[s.path] = inodes.size() - 1;
            pendingNames.push_back(names);
            break;
        case Step::write:
            if (names.count(s.path)) inodes[names[s.path]].bytes += s.bytes;
            break;
        case Step::sync:
            if (s.path == folder) {
                syncedNames = names;
                pendingNames.clear();
            } else if (names.count(s.path)) {
                inodes[names[s.path]].synced = inodes[names[s.path]].bytes;
            }
            break;
        case Step::rename:
            if (names.count(s.path)) {
                names[s.target] = names[s.path];
                names.erase(s.path);
                pendingNames.push_back(names);
            }
            break;
        case Step::unlink:
            names.erase(s.path);
            pendingNames.push_back(names);
            break;
        }
    }
    const auto& landed = namesLanded == 0 ? syncedNames : pendingNames.at(namesLanded - 1);
    auto it = landed.find(target);
    if (it == landed.end()) return std::nullopt;
    const Inode& inode = inodes[it->second];
    return bytesLanded ? inode.bytes : inode.synced;
}

size_t unsyncedNameChanges(const std::vector<Step>& steps, size_t done, const std::string& folder) {
    size_t count = 0;
    for (size_t i = 0; i < done; ++i) {
        if (steps[i].kind == Step::sync && steps[i].path == folder) count = 0;
        if (steps[i].kind == Step::create || steps[i].kind == Step::rename || steps[i].kind == Step::unlink) ++count;
    }
    return count;
}

// Every cut of the record: the failures, one sentence each.
std::vector<std::string> cutEverywhere(const std::vector<Step>& steps, const std::string& folder,
                                       const std::string& target, const std::string& before, const std::string& after) {
    std::vector<std::string> failures;
    for (size_t done = 0; done <= steps.size(); ++done) {
        for (size_t landed = 0; landed <= unsyncedNameChanges(steps, done, folder); ++landed) {
            for (bool bytes : {false, true}) {
                auto seen = afterCut(steps, done, landed, bytes, folder, target, before);
                if (seen == before || seen == after) continue;
                failures.push_back("cut after step " + std::to_string(done) + " with " + std::to_string(landed) +
                                   " name changes and " + (bytes ? "all" : "no") + " unsynced bytes on disk: " +
                                   (seen ? "the file holds " + std::to_string(seen->size()) + " other bytes" : "no file"));
            }
        }
    }
    return failures;
}

TEST(AtomicFilePowerCut, EveryCutLeavesTheOldOrTheNewContent) {
    fs::path folder = fs::temp_directory_path() / ("brisel-powercut-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path target = folder / "config.json";
    const std::string before = "{\"old\": true}\n", after = std::string(10000, 'n') + "\n";
    std::ofstream(target) << before;

    Recorder& r = recorder();
    {
        std::lock_guard guard(r.lock);
        r.folder = folder.string();
        r.steps.clear();
        r.on = true;
    }
    brisel::writeFileAtomically(target, after);
    std::vector<Step> steps;
    {
        std::lock_guard guard(r.lock);
        r.on = false;
        steps = r.steps;
    }
    fs::remove_all(folder);

    ASSERT_GE(steps.size(), 4u) << "create, write, sync, rename and the folder's sync were not all seen";
    EXPECT_EQ(steps.back().kind, Step::sync) << "the folder is synced last";
    auto failures = cutEverywhere(steps, folder.string(), target.string(), before, after);
    for (const auto& failure : failures) ADD_FAILURE() << failure;
}

// The model catches the faults it is there for: the same steps without the file's sync (a rename
// that can land before the bytes), or with the target removed first (a moment with no file).
TEST(AtomicFilePowerCut, TheModelFindsWritesThatCouldLoseTheFile) {
    const std::string folder = "/f", target = "/f/config.json", temporary = "/f/.config.json.writing-abcdef";
    const std::string before = "old", after = "new";
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool sound;
    } cases[] = {
        {"create, write, sync, rename, folder sync",
         {{Step::create, temporary, {}, {}}, {Step::write, temporary, {}, after}, {Step::sync, temporary, {}, {}},
          {Step::rename, temporary, target, {}}, {Step::sync, folder, {}, {}}},
         true},
        {"no sync before the rename",
         {{Step::create, temporary, {}, {}}, {Step::write, temporary, {}, after}, {Step::rename, temporary, target, {}},
          {Step::sync, folder, {}, {}}},
         false},
        {"the old file removed before the rename",
         {{Step::create, temporary, {}, {}}, {Step::write, temporary, {}, after}, {Step::sync, temporary, {}, {}},
          {Step::unlink, target, {}, {}}, {Step::rename, temporary, target, {}}, {Step::sync, folder, {}, {}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutEverywhere(c.steps, folder, target, before, after).empty(), c.sound);
    }
}

}  // namespace
