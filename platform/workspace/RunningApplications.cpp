#include "platform/workspace/RunningApplications.h"

#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"
#include "foundation/PrivateFolder.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace workspace {

namespace fs = std::filesystem;

std::optional<unsigned long long> processStartTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields are counted after its last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index != 22) continue;
        unsigned long long value = 0;
        auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

RunningApplications::RunningApplications() : RunningApplications(brisel::privateFolder() / "apps") {}

RunningApplications::RunningApplications(fs::path folder) : m_folder(std::move(folder)) {}

void RunningApplications::registerCurrent(const std::string& bundleIdentifier, const std::optional<fs::path>& bundle) {
    registerProcess(getpid(), bundleIdentifier, bundle);
}

void RunningApplications::registerProcess(pid_t pid, const std::string& bundleIdentifier,
                                          const std::optional<fs::path>& bundle) {
    auto started = processStartTime(pid);
    if (!started) throw brisel::FoundationError("The process " + std::to_string(pid) + " isn't running.");
    if (bundleIdentifier.find('\n') != std::string::npos || (bundle && bundle->string().find('\n') != std::string::npos))
        throw brisel::FoundationError("An application's identifier and folder can't hold a line break.");
    std::error_code error;
    fs::create_directories(m_folder, error);
    if (error) throw brisel::FoundationError("The folder " + m_folder.string() + " can't be made: " + error.message());
    std::string entry = std::to_string(*started) + "\n" + bundleIdentifier + "\n" + (bundle ? bundle->string() : "") + "\n";
    brisel::writeFileAtomically(m_folder / (std::to_string(pid) + ".app"), entry);
}

std::vector<RunningApplication> RunningApplications::withIdentifier(const std::string& bundleIdentifier) const {
    struct Found {
        RunningApplication app;
        fs::file_time_type registered;
    };
    std::vector<Found> found;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(m_folder, error)) {
        const fs::path path = item.path();
        if (path.extension() != ".app") continue;
        pid_t pid = 0;
        const std::string stem = path.stem().string();
        auto [end, failure] = std::from_chars(stem.data(), stem.data() + stem.size(), pid);
        if (failure != std::errc() || end != stem.data() + stem.size() || pid <= 0) continue;
        std::ifstream file(path);
        std::string started, identifier, bundle;
        if (!std::getline(file, started) || !std::getline(file, identifier) || !std::getline(file, bundle)) continue;
        auto now = processStartTime(pid);
        if (!now || std::to_string(*now) != started) {
            std::error_code ignored;
            fs::remove(path, ignored);  // stale: the process ended or its pid was reused
            continue;
        }
        if (identifier != bundleIdentifier) continue;
        RunningApplication app{pid, identifier, bundle.empty() ? std::nullopt : std::optional<fs::path>(bundle)};
        std::error_code ignored;
        found.push_back({app, fs::last_write_time(path, ignored)});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.registered < b.registered; });
    std::vector<RunningApplication> apps;
    for (auto& item : found) apps.push_back(std::move(item.app));
    return apps;
}

pid_t RunningApplications::open(const fs::path& bundle, const std::vector<std::string>& arguments) {
    fs::path folder = bundle.has_filename() ? bundle : bundle.parent_path();
    fs::path executable = folder / "Contents" / "MacOS" / folder.stem();
    if (access(executable.c_str(), X_OK) != 0)
        throw brisel::FoundationError("The application " + folder.string() + " has no program to start.");
    std::vector<std::string> words{executable.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the app outlives this process and its terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = 0;
    int error = posix_spawn(&pid, executable.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw brisel::FoundationError::system("posix_spawn", executable, error);
    // Reaped when it ends, so that no zombie stays behind while this process runs.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return pid;
}

}  // namespace workspace
