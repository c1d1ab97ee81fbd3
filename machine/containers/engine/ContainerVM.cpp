#include "machine/containers/engine/ContainerVM.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/ContainerAgent.h"
#include "machine/containers/engine/EngineText.h"
#include "machine/containers/engine/SharedFolders.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {

namespace fs = std::filesystem;

LinuxGuest::~LinuxGuest() = default;

namespace {

// Percent escapes for a kernel command line value: blanks, commas and "%" would cut or change it.
std::string escapedForCommandLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || c == ',' || c == '%' || c == '"' || u == 0x7f) {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", u);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

std::string consoleNote(const fs::path& log) {
    return " Its console log is " + log.string() + ".";
}

}  // namespace

ContainerVM::ContainerVM(ContainerPaths paths, Settings settings, GuestMaker makeGuest)
    : m_paths(std::move(paths)), m_settings(std::move(settings)), m_makeGuest(std::move(makeGuest)), m_lastUse(dispatch::now()) {}

ContainerVM::~ContainerVM() {
    *m_alive = false;
    std::shared_ptr<LinuxGuest> guest;
    {
        std::unique_lock guard(m_lock);
        // A start or a trim under way ends first: they use this object until they are done.
        m_changed.wait(guard, [&] { return m_state != State::starting && m_trimsRunning == 0; });
        guest = std::move(m_guest);
    }
    // The timer belongs to the queue: it is cancelled there, after the work already queued.
    m_queue.sync([this] {
        if (m_idleTimer) m_idleTimer->cancel();
        m_idleTimer.reset();
    });
    if (guest) {
        guest->onStopped = nullptr;
        guest->stop();
    }
}

ContainerVM::State ContainerVM::state() const {
    std::lock_guard guard(m_lock);
    return m_state;
}

void ContainerVM::wantTrim() {
    std::lock_guard guard(m_lock);
    m_trimWanted = true;
}

const char* ContainerVM::stateName(State state) {
    switch (state) {
    case State::stopped: return "stopped";
    case State::starting: return "starting";
    case State::running: return "running";
    case State::stopping: return "stopping";
    }
    return "stopped";
}

int64_t ContainerVM::boot() const {
    std::lock_guard guard(m_lock);
    return m_boot;
}

std::string ContainerVM::commandLine(const std::vector<fs::path>& folders) {
    std::string line = "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmhome=" +
                       escapedForCommandLine(folders.empty() ? "" : folders.front().string()) + " vmmode=engine";
    if (folders.size() > 1) {
        line += " vmshares=";
        for (size_t index = 1; index < folders.size(); ++index)
            line += (index > 1 ? "," : "") + ("share" + std::to_string(index - 1)) + ":" + escapedForCommandLine(folders[index].string());
    }
    return line;
}

void ContainerVM::waitUntilRunning() {
    std::unique_lock guard(m_lock);
    m_lastUse = dispatch::now();
    for (;;) {
        if (m_state == State::running) return;
        if (m_state == State::stopping) {
            m_changed.wait(guard, [&] { return m_state != State::stopping; });
            continue;
        }
        if (m_state == State::stopped) beginStart();
        break;
    }
    m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_state != State::starting; });
    if (m_state == State::running) return;
    if (m_startError) throw ContainerError(500, *m_startError);
    throw ContainerError(500, "The container VM didn't start within a minute." + consoleNote(m_paths.root / "console.log"));
}

void ContainerVM::beginStart() {
    m_state = State::starting;
    m_startError.reset();
    int64_t generation = ++m_generation;
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    std::thread([this, generation, alive] {
        if (auto held = alive.lock(); held && *held) runStart(generation);
    }).detach();
}

LinuxGuest::Configuration ContainerVM::makeConfiguration() {
    fs::path files = m_paths.linuxFiles();
    std::error_code error;
    if (!fs::exists(files / "Image", error) || !fs::exists(files / "root.ext4", error))
        throw ContainerError(500, "The Linux kernel containers run on isn't on this Mac yet. Open Brisel › Settings › Containers, "
                                  "which downloads it.");
    auto [memoryMiB, cpus] = m_settings();
    {
        std::lock_guard guard(m_lock);
        m_resources = std::pair{memoryMiB, cpus};
    }
    fs::path data = m_paths.root / "data.img";
    if (!fs::exists(data, error)) {
        int descriptor = ::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor < 0) throw ContainerError(500, "The container VM's data disk couldn't be made at " + data.string() + ".");
        // Sparse: the size is set, no data is written.
        int failed = ::ftruncate(descriptor, off_t(dataDiskSize));
        int saved = errno;
        ::close(descriptor);
        if (failed != 0) throw std::system_error(saved, std::generic_category(), "data.img");
    }
    fs::path console = m_paths.root / "console.log";
    int descriptor = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), console.string());
    ::close(descriptor);
    const auto& folders = SharedFolders::list();
    LinuxGuest::Configuration configuration{files / "Image", files / "root.ext4", data, console, commandLine(folders), memoryMiB, cpus, {}};
    for (size_t index = 0; index < folders.size(); ++index)
        configuration.shares.emplace_back(index == 0 ? "home" : "share" + std::to_string(index - 1), folders[index]);
    return configuration;
}

void ContainerVM::runStart(int64_t generation) {
    std::shared_ptr<LinuxGuest> guest;
    try {
        auto configuration = makeConfiguration();
        guest = m_makeGuest();
        if (!guest) throw ContainerError(500, "The container VM couldn't be set up: no machine is available");
        std::weak_ptr<std::atomic<bool>> alive = m_alive;
        std::weak_ptr<LinuxGuest> weakGuest = guest;
        guest->onStopped = [this, alive, weakGuest] {
            if (auto held = alive.lock(); !held || !*held) return;
            m_queue.async([this, alive, weakGuest] {
                if (auto held = alive.lock(); !held || !*held) return;
                std::shared_ptr<LinuxGuest> current;
                {
                    std::lock_guard guard(m_lock);
                    current = m_guest;
                }
                if (current && current == weakGuest.lock()) finishStop();
            });
        };
        {
            std::lock_guard guard(m_lock);
            m_guest = guest;
        }
        try {
            guest->start(configuration);
        } catch (const std::exception& error) {
            throw ContainerError(500, std::string("The container VM didn't start: ") + error.what());
        }
    } catch (const ContainerError& error) {
        failStart(generation, error.message());
        return;
    } catch (const std::exception& error) {
        failStart(generation, std::string("The container VM couldn't be set up: ") + error.what());
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    fs::path console = m_paths.root / "console.log";
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(m_lock);
            if (m_generation != generation || m_state != State::starting) return;
        }
        int descriptor = -1;
        try {
            descriptor = guest->connect(agentPort);
        } catch (const std::exception&) {
            descriptor = -1;
        }
        if (descriptor >= 0) {
            timeval timeout = {1, 0};
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char answer[16];
            ssize_t got = ::send(descriptor, "PING\n", 5, MSG_NOSIGNAL) == 5 ? ::recv(descriptor, answer, sizeof answer, 0) : -1;
            ::close(descriptor);
            if (got >= 4 && std::string_view(answer, 4) == "PONG") {
                bool flushed;
                {
                    std::lock_guard pending(m_pendingLock);
                    flushed = flushPendingRemovals();
                }
                if (!flushed) {
                    failStart(generation, "The container VM started, but the files removed while it was off couldn't be removed." +
                                              consoleNote(console));
                    return;
                }
                // Everything this thread does with the VM ends under the lock: once it is released,
                // the VM may go away.
                std::lock_guard guard(m_lock);
                if (m_generation == generation && m_state == State::starting) {
                    ++m_boot;
                    m_state = State::running;
                    m_startError.reset();
                    m_lastUse = dispatch::now();
                    std::weak_ptr<std::atomic<bool>> alive = m_alive;
                    m_queue.async([this, alive] {
                        if (auto held = alive.lock(); held && *held) startIdleTimer();
                    });
                }
                m_changed.notify_all();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    failStart(generation, "The container VM started, but its agent didn't answer." + consoleNote(console));
}

void ContainerVM::failStart(int64_t generation, const std::string& message) {
    std::shared_ptr<LinuxGuest> guest;
    {
        std::lock_guard guard(m_lock);
        if (m_generation != generation || m_state != State::starting) return;
        guest = std::move(m_guest);
    }
    if (guest) {
        guest->onStopped = nullptr;
        guest->stop();
    }
    std::lock_guard guard(m_lock);
    m_state = State::stopped;
    m_startError = message;
    m_lastUse = dispatch::now();
    m_resources.reset();
    m_changed.notify_all();
}

int ContainerVM::connect(uint32_t port, bool tracked, std::chrono::milliseconds timeout) {
    std::shared_ptr<LinuxGuest> guest;
    {
        std::lock_guard guard(m_lock);
        guest = m_guest;
    }
    if (!guest) throw ContainerError(500, "The container VM isn't running.");
    int descriptor;
    try {
        descriptor = guest->connect(port);
    } catch (const ContainerError&) {
        throw;
    } catch (const std::exception& error) {
        throw ContainerError(500, std::string("The container VM's connection couldn't be kept: ") + error.what() + ".");
    }
    (void)timeout;  // the machine's connect answers at once or fails
    if (tracked) {
        std::lock_guard guard(m_lock);
        ++m_openConnections;
        m_tracked.push_back(descriptor);
    }
    return descriptor;
}

void ContainerVM::closeTracked(int descriptor) {
    {
        std::lock_guard guard(m_lock);
        auto found = std::find(m_tracked.begin(), m_tracked.end(), descriptor);
        if (found != m_tracked.end()) {
            m_tracked.erase(found);
            --m_openConnections;
            m_lastUse = dispatch::now();
        }
    }
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
}

std::optional<int> ContainerVM::connectIfRunning(uint32_t port, std::optional<int64_t> boot) {
    {
        std::lock_guard guard(m_lock);
        if (m_state != State::running || (boot && *boot != m_boot)) return std::nullopt;
        m_lastUse = dispatch::now();
    }
    try {
        return connect(port, true, std::chrono::seconds(10));
    } catch (const ContainerError&) {
        return std::nullopt;
    }
}

void ContainerVM::stop() {
    m_queue.async([this] {
        std::shared_ptr<LinuxGuest> guest;
        {
            std::lock_guard guard(m_lock);
            if (!m_guest || m_state == State::starting) return;
            m_state = State::stopping;
            guest = m_guest;
        }
        if (m_idleTimer) {
            m_idleTimer->cancel();
            m_idleTimer.reset();
        }
        guest->onStopped = nullptr;
        guest->stop();
        finishStop();
    });
}

void ContainerVM::finishStop() {
    if (m_idleTimer) {
        m_idleTimer->cancel();
        m_idleTimer.reset();
    }
    {
        std::lock_guard guard(m_lock);
        m_guest.reset();
        m_state = State::stopped;
        m_resources.reset();
    }
    m_changed.notify_all();
    onStop();
}

bool ContainerVM::recordPendingRemoval(const std::string& path) {
    {
        std::lock_guard guard(m_lock);
        if (m_state == State::starting || m_state == State::running) return false;
    }
    std::string line = path + "\n";
    int descriptor = ::open((m_paths.root / "pending-removals").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor >= 0) {
        (void)!::write(descriptor, line.data(), line.size());
        ::close(descriptor);
    }
    return true;
}

std::vector<std::string> ContainerVM::pendingRemovalBatches(const std::string& contents) {
    std::vector<std::string> quoted;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        // Only what the engine keeps on the data disk, named plainly, is ever removed.
        if (!line.starts_with("/data/")) continue;
        bool plain = true;
        size_t from = 0;
        while (from <= line.size()) {
            size_t to = line.find('/', from);
            if (to == std::string::npos) to = line.size();
            std::string component = line.substr(from, to - from);
            if (component == "." || component == "..") plain = false;
            from = to + 1;
        }
        if (plain) quoted.push_back(shellQuoted(line));
    }
    std::vector<std::vector<std::string>> batches(1);
    size_t running = 0;
    for (const auto& path : quoted) {
        if (running + path.size() > 48000 && !batches.back().empty()) {
            batches.emplace_back();
            running = 0;
        }
        batches.back().push_back(path);
        running += path.size() + 1;
    }
    std::vector<std::string> scripts;
    for (const auto& batch : batches) {
        if (batch.empty()) continue;
        std::string joined;
        for (const auto& path : batch) joined += (joined.empty() ? "" : " ") + path;
        scripts.push_back("mkdir -p /data/.trash; t=$(mktemp -d /data/.trash/XXXXXX) || t=; i=0; for p in " + joined +
                          "; do i=$((i+1)); { [ -n \"$t\" ] && mv \"$p\" \"$t/$i\" 2>/dev/null; } || rm -rf \"$p\"; done; exit 0");
    }
    return scripts;
}

bool ContainerVM::flushPendingRemovals() {
    fs::path file = m_paths.root / "pending-removals";
    std::string contents;
    if (FILE* input = std::fopen(file.c_str(), "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, input)) > 0) contents.append(buffer, got);
        std::fclose(input);
    }
    for (const auto& script : pendingRemovalBatches(contents)) {
        try {
            int descriptor = connect(agentPort, true, std::chrono::seconds(5));
            std::pair<std::string, int> answer;
            try {
                answer = ContainerAgent::readUntilExit(descriptor, agentShellLine(script), {});
            } catch (const ContainerError&) {
                closeTracked(descriptor);
                return false;
            }
            closeTracked(descriptor);
            if (answer.second != 0) return false;
        } catch (const ContainerError&) {
            return false;
        }
    }
    std::error_code error;
    fs::remove(file, error);
    try {
        int descriptor = connect(agentPort, true, std::chrono::seconds(5));
        try {
            ContainerAgent::readUntilExit(
                descriptor,
                agentShellLine("[ -d /data/.trash ] && (setsid sh -c 'rm -rf /data/.trash; sync; fstrim /data' </dev/null >/dev/null 2>&1 &); exit 0"),
                {});
        } catch (const ContainerError&) {
        }
        closeTracked(descriptor);
    } catch (const ContainerError&) {
    }
    return true;
}

bool ContainerVM::isIdle() const {
    return m_state == State::running && m_openConnections == 0 &&
           dispatch::now() - m_lastUse > std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(idleSeconds));
}

void ContainerVM::startIdleTimer() {
    if (m_idleTimer) m_idleTimer->cancel();
    m_lastTrim.reset();
    m_idleTimer.emplace(m_queue);
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    m_idleTimer->setEventHandler([this, alive] {
        if (auto held = alive.lock(); held && *held) idleTick();
    });
    m_idleTimer->schedule(std::chrono::seconds(15), std::chrono::seconds(15));
    m_idleTimer->resume();
}

void ContainerVM::idleTick() {
    if (m_trimming) return;
    bool idle;
    {
        std::lock_guard guard(m_lock);
        idle = isIdle();
    }
    auto runTrim = [this](std::chrono::seconds limit, std::function<void()> then) {
        m_trimming = true;
        int64_t boot;
        {
            std::lock_guard guard(m_lock);
            m_trimWanted = false;
            boot = m_boot;
        }
        std::weak_ptr<std::atomic<bool>> alive = m_alive;
        {
            std::lock_guard guard(m_lock);
            ++m_trimsRunning;
        }
        dispatch::global().async([this, alive, boot, limit, then] {
            trimDataDisk(boot, limit);
            // Under the lock to the end: once the count is down, the VM may go away.
            std::lock_guard guard(m_lock);
            m_queue.async([this, alive, then] {
                if (auto held = alive.lock(); !held || !*held) return;
                m_trimming = false;
                m_lastTrim = dispatch::now();
                then();
            });
            --m_trimsRunning;
            m_changed.notify_all();
        });
    };
    if (idle && !isBusy()) {
        runTrim(std::chrono::seconds(10), [this] { idleStop(); });
        return;
    }
    bool wanted;
    {
        std::lock_guard guard(m_lock);
        wanted = m_trimWanted;
    }
    auto interval = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(trimInterval));
    if (!wanted && m_lastTrim && dispatch::now() - *m_lastTrim < interval) return;
    runTrim(std::chrono::seconds(60), [] {});
}

void ContainerVM::idleStop() {
    {
        std::lock_guard guard(m_lock);
        if (!isIdle()) return;
    }
    if (isBusy()) return;
    std::shared_ptr<LinuxGuest> guest;
    {
        std::lock_guard guard(m_lock);
        if (!isIdle()) return;
        m_state = State::stopping;
        guest = m_guest;
    }
    if (m_idleTimer) {
        m_idleTimer->cancel();
        m_idleTimer.reset();
    }
    if (guest) {
        guest->onStopped = nullptr;
        guest->stop();
    }
    finishStop();
}

void ContainerVM::trimDataDisk(std::optional<int64_t> boot, std::chrono::seconds timeout) {
    {
        std::lock_guard guard(m_lock);
        if (m_state != State::running || (boot && *boot != m_boot)) return;
    }
    auto report = [](const std::string& detail) {
        std::printf("Brisel's container engine: the data disk's free space didn't go back to the Mac (fstrim): %s\n", detail.c_str());
        std::fflush(stdout);
    };
    int descriptor;
    try {
        descriptor = connect(agentPort, false, std::chrono::seconds(5));
    } catch (const ContainerError& error) {
        {
            std::lock_guard guard(m_lock);
            if (m_state == State::running) m_trimWanted = true;
        }
        report(error.message());
        return;
    }
    // The time limit ends the read by shutting the connection down; the descriptor itself is closed
    // here only, so the limit can never touch a reused number.
    timeval limit = {time_t(timeout.count()), 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    try {
        auto [output, status] = ContainerAgent::readUntilExit(descriptor, agentShellLine("sync; fstrim /data"), {});
        if (status != 0) report(output.empty() ? "status " + std::to_string(status) : output);
    } catch (const ContainerError&) {
        report("no answer (" + std::to_string(timeout.count()) + " s at most)");
    }
    ::close(descriptor);
}

}  // namespace brisel::containers
