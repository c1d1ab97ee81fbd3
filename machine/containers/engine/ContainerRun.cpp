// A container's run: the client start, the thread that watches the process's stream, waits, stop,
// kill and the clients attached to the output.
#include "machine/containers/engine/DockerContainer.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/engine/ContainerAgent.h"
#include "machine/containers/engine/ContainerLog.h"
#include "machine/containers/engine/ContainerVM.h"
#include "machine/containers/engine/DockerEngine.h"
#include "machine/containers/engine/EventBus.h"
#include "machine/containers/engine/DockerExec.h"
#include "machine/containers/engine/HealthState.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/engine/NetworkFabric.h"
#include "machine/containers/images/DockerImage.h"
#include "machine/containers/images/ImageStore.h"
#include "machine/containers/images/UnpackScript.h"
#include "foundation/AtomicFile.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace brisel::containers {

using json = nlohmann::json;

namespace {

std::string trimmedText(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// A signal as the runtime command takes it: a name without "SIG", or a number.
std::string signalWord(const std::string& signal) {
    std::string word = signal;
    for (auto& character : word) character = char(std::toupper(static_cast<unsigned char>(character)));
    if (word.rfind("SIG", 0) == 0) word = word.substr(3);
    if (word.empty()) throw ContainerError(400, "Invalid signal: " + signal);
    for (char character : word)
        if (!std::isalnum(static_cast<unsigned char>(character))) throw ContainerError(400, "Invalid signal: " + signal);
    return word;
}

}  // namespace

void DockerContainer::Attachment::close() {
    std::lock_guard guard(lock);
    if (ended) return;
    ended = true;
    ::shutdown(connection->descriptor(), SHUT_WR);
    ::shutdown(connection->descriptor(), SHUT_RD);
}

namespace {

// Finds the user and its groups in the container's own passwd and group files ($r is its root) and
// prints "ids <uid> <gid> <groups…>"; an unknown name fails with status 3.
std::string userScript(const std::string& user) {
    return "u=" + shellQuoted(user) + "\n"
           "name=${u%%:*}; group=; case \"$u\" in *:*) group=${u#*:};; esac\n"
           "uid=0; gid=0; login=root\n"
           "if [ -n \"$name\" ]; then\n"
           "  line=$(awk -F: -v n=\"$name\" '$1 == n || $3 == n { print; exit }' \"$r/etc/passwd\" 2>/dev/null)\n"
           "  if [ -n \"$line\" ]; then login=${line%%:*}; uid=$(echo \"$line\" | cut -d: -f3); gid=$(echo \"$line\" | cut -d: -f4)\n"
           "  else case \"$name\" in *[!0-9]*) echo \"unable to find user $name: no matching entries in passwd file\" >&2; exit 3;; esac\n"
           "    uid=$name; login=; fi\n"
           "fi\n"
           "if [ -n \"$group\" ]; then\n"
           "  line=$(awk -F: -v n=\"$group\" '$1 == n || $3 == n { print; exit }' \"$r/etc/group\" 2>/dev/null)\n"
           "  if [ -n \"$line\" ]; then gid=$(echo \"$line\" | cut -d: -f3)\n"
           "  else case \"$group\" in *[!0-9]*) echo \"unable to find group $group: no matching entries in group file\" >&2; exit 3;; esac\n"
           "    gid=$group; fi\n"
           "fi\n"
           "groups=\n"
           "[ -z \"$login\" ] || groups=$(awk -F: -v n=\"$login\" '{ c = split($4, m, \",\"); for (i = 1; i <= c; i++) if (m[i] == n) printf \"%s \", $3 }' \"$r/etc/group\" 2>/dev/null)\n"
           "echo \"ids $uid $gid $groups\"\n";
}

DockerContainer::RuntimeUser userFromAnswer(const std::string& output, int status, const std::string& failure) {
    std::istringstream lines(output);
    std::string line;
    std::optional<DockerContainer::RuntimeUser> resolved;
    std::string errors;
    while (std::getline(lines, line)) {
        if (line.rfind("ids ", 0) != 0) {
            errors += line + "\n";
            continue;
        }
        std::istringstream words(line.substr(4));
        DockerContainer::RuntimeUser found;
        int64_t number;
        if (!(words >> number) || number < 0 || number > 0xffffffffLL) continue;
        found.uid = uint32_t(number);
        if (!(words >> number) || number < 0 || number > 0xffffffffLL) continue;
        found.gid = uint32_t(number);
        while (words >> number)
            if (number >= 0 && number <= 0xffffffffLL) found.additionalGids.push_back(uint32_t(number));
        resolved = found;
    }
    if (status != 0 || !resolved) {
        std::string message = trimmedText(errors);
        throw ContainerError(500, message.empty() ? failure + ": status " + std::to_string(status) : message);
    }
    return *resolved;
}

}  // namespace

DockerContainer::RuntimeUser DockerContainer::resolveUser(const std::string& user) {
    auto [output, status] =
        m_engine.agent()->output("r=" + shellQuoted("/data/containers/" + m_id + "/rootfs") + "\n" + userScript(user));
    return userFromAnswer(output, status, "The user " + user + " couldn't be looked up in the container");
}

DockerContainer::RuntimeUser DockerContainer::prepareInVM(const DockerImage& image) {
    std::string folder = "/data/containers/" + m_id;
    std::string lower = "/data/images/" + image.imageKey() + "/rootfs";
    json imageConfiguration = image.config();
    std::string user = m_config.value("User", json("")).is_string() ? m_config.value("User", std::string()) : "";
    if (user.empty() && imageConfiguration.contains("User") && imageConfiguration["User"].is_string())
        user = imageConfiguration["User"].get<std::string>();
    std::string script = "set -e\n"
                         "d=" + shellQuoted(folder) + "\n"
                         "mkdir -p \"$d/upper\" \"$d/work\" \"$d/rootfs\"\n"
                         "mountpoint -q \"$d/rootfs\" || mount -t overlay overlay -o " +
                         shellQuoted("lowerdir=" + lower + ",upperdir=" + folder + "/upper,workdir=" + folder + "/work") +
                         " \"$d/rootfs\"\n"
                         "printf '%s\\n' " + shellQuoted(hostname()) + " >\"$d/hostname\"\n"
                         "printf '%s' " + shellQuoted(hostsText({}, false, IPv4())) + " >\"$d/hosts\"\n" +
                         resolvConfScript(false) + "\n"
                         "r=\"$d/rootfs\"\n" + userScript(user);
    auto [output, status] = m_engine.agent()->output(script);
    return userFromAnswer(output, status, "The container's files couldn't be prepared in the VM");
}

void DockerContainer::failStart(const std::string& message) {
    bool autoRemove = false;
    {
        std::lock_guard guard(m_stateLock);
        m_starting = false;
        m_run.reset();
        if (m_state != State::removing) {
            m_state = State::exited;
            m_exitCode = 128;
            m_errorMessage = message;
            m_finishedAt = std::chrono::system_clock::now();
        }
        ++m_exits;
        autoRemove = hostConfig().value("AutoRemove", false) == true && !m_isRemoved && !m_removalClaimed;
    }
    m_condition.notify_all();
    m_engine.saveState();
    if (autoRemove) {
        try {
            destroy(true, true);
        } catch (const ContainerError&) {
            // Already being removed: that removal finishes it.
        }
    }
}

void DockerContainer::start(bool byPolicy) {
    {
        std::lock_guard guard(m_stateLock);
        if (byPolicy) {
            // A stop, a removal or a client's start took over while the restart waited.
            if (m_state != State::restarting || m_isRemoved || m_removalClaimed || m_starting) return;
        } else {
            if (m_state == State::running || m_state == State::paused) throw ContainerError(304, "container already started");
            if (m_isRemoved) throw ContainerError(404, "No such container: " + m_id);
            if (m_removalClaimed) throw ContainerError(409, "container is marked for removal and cannot be started");
            if (m_starting || m_state == State::restarting)
                throw ContainerError(409, "cannot start container " + m_id.substr(0, 12) + ": it is already starting");
            m_restartCount = 0;
            m_backoff = 0;
            m_stoppedByClient = false;
        }
        m_starting = true;
    }
    std::shared_ptr<AgentStream> stream;
    int32_t pid = 0;
    try {
        auto image = findImage();
        if (!image) throw ContainerError(404, "No such image: " + m_image);
        auto agent = m_engine.agent();
        m_engine.vm().waitUntilRunning();
        // The image's root in the VM, unpacked once.
        std::string destination = "/data/images/" + image->imageKey();
        if (agent->output("[ -e " + shellQuoted(destination + "/.complete") + " ]").second != 0)
            agent->runScript(makeUnpackScript(destination, m_engine.images().layerCommands(*image)),
                             "The image " + m_image + " couldn't be unpacked in the VM");
        RuntimeUser user = prepareInVM(*image);

        NetworkPlan plan;
        std::string mode = hostConfig().value("NetworkMode", json("")).is_string() ? hostConfig().value("NetworkMode", std::string()) : "";
        if (mode == "host") {
            plan.mode = NetworkPlan::Mode::host;
        } else if (mode.rfind("container:", 0) == 0) {
            std::string reference = mode.substr(10);
            if (!reference.empty() && reference[0] == '/') reference.erase(0, 1);
            auto owner = m_engine.lookUpContainer(reference);
            if (!owner) throw ContainerError(404, "No such container: " + reference);
            auto state = owner->stateSnapshot().state;
            if (owner.get() == this || (state != State::running && state != State::paused))
                throw ContainerError(409, "cannot join network namespace of a non running container: " + owner->id());
            plan.mode = NetworkPlan::Mode::joined;
            plan.owner = owner;
        } else {
            plan.namespaceName = m_engine.fabric().nextRunName(m_id);
        }
        auto pidOf = [](const DockerContainer& container) -> std::optional<int32_t> {
            int32_t running = container.stateSnapshot().pid;
            if (running <= 0) return std::nullopt;
            return running;
        };
        json runtimeConfig = makeRuntimeSpec(image->config(), user, {}, plan, {}, {}, pidOf);
        std::error_code error;
        std::filesystem::create_directories(bundleFolder(), error);
        if (error) throw ContainerError(500, "The bundle folder " + bundleFolder().string() + " couldn't be made: " + error.message());
        writeFileAtomically(bundleFolder() / "config.json", runtimeConfig.dump());
        {
            std::lock_guard guard(m_stateLock);
            m_run = plan.namespaceName;
        }
        {
            std::lock_guard guard(m_stateLock);
            if (m_isRemoved || m_state == State::removing) throw ContainerError(404, "No such container: " + m_id);
        }
        std::optional<std::pair<int, int>> terminal;
        if (tty()) terminal = consoleSize();
        stream = std::shared_ptr<AgentStream>(agent->openStream("RUN", m_id, bundleFolder().string(), terminal).release());
        if (m_config.value("OpenStdin", false) != true) stream->endInput();
        // Up to the started frame: output before it goes to the log; an end without it is a failed start.
        std::string errors;
        bool exited = false;
        for (;;) {
            auto frame = stream->readFrame();
            if (!frame) break;
            if (frame->stdoutBytes) deliver(*frame->stdoutBytes, 1);
            if (frame->stderrBytes) {
                errors += *frame->stderrBytes;
                deliver(*frame->stderrBytes, 2);
            }
            if (frame->exited) {
                exited = true;
                break;
            }
            if (frame->started) {
                pid = int32_t(*frame->started);
                break;
            }
        }
        if (exited || (pid == 0 && !errors.empty())) {
            stream->close();
            std::string message = trimmedText(errors);
            throw ContainerError(500, message.empty() ? "The container's network couldn't be set up in the VM." : message);
        }
    } catch (const ContainerError& error) {
        failStart(error.message());
        throw;
    } catch (const std::exception& error) {
        failStart(error.what());
        throw ContainerError(500, error.what());
    }
    bool removed = false;
    bool endInput = false;
    {
        std::lock_guard guard(m_stateLock);
        removed = m_isRemoved || m_state == State::removing;
        if (!removed) {
            m_stream = stream;
            m_pid = pid;
            m_state = State::running;
            m_startedAt = std::chrono::system_clock::now();
            m_finishedAt.reset();
            m_errorMessage.clear();
            m_exitCode = 0;
            m_starting = false;
            endInput = m_stdinEnded;
            m_stdinEnded = false;
        } else {
            m_starting = false;
        }
    }
    m_condition.notify_all();
    if (removed) {
        stream->close();
        (void)m_engine.agent()->output("crun kill " + m_id + " KILL 2>/dev/null; crun delete -f " + m_id + " 2>/dev/null");
        throw ContainerError(404, "No such container: " + m_id);
    }
    if (endInput) stream->endInput();
    m_engine.saveState();
    m_engine.publishContainerEvent(*this, "start");
    startHealthChecks();
    std::thread([self = shared_from_this(), stream] { self->watchMainStream(stream); }).detach();
}

void DockerContainer::deliver(const std::string& bytes, uint8_t stream) {
    m_log->append(bytes, stream);
    std::vector<std::shared_ptr<Attachment>> attachments;
    {
        std::lock_guard guard(m_stateLock);
        attachments = m_attachments;
    }
    bool terminal = tty();
    for (const auto& attachment : attachments) {
        if ((stream == 1 && !attachment->stdoutWanted) || (stream == 2 && !attachment->stderrWanted)) continue;
        std::lock_guard guard(attachment->lock);
        if (attachment->ended) continue;
        attachment->connection->write(terminal ? bytes : streamFrame(bytes, stream));
    }
}

void DockerContainer::watchMainStream(std::shared_ptr<AgentStream> stream) {
    int exitCode = 255;  // a stream that ends without an exit frame: the VM went away
    while (auto frame = stream->readFrame()) {
        if (frame->stdoutBytes) deliver(*frame->stdoutBytes, 1);
        if (frame->stderrBytes) deliver(*frame->stderrBytes, 2);
        if (frame->exited) {
            exitCode = int(*frame->exited);
            break;
        }
    }
    stream->close();
    processEnded(exitCode);
}

bool DockerContainer::shouldRestart(int exitCode) const {
    if (m_isRemoved || m_engine.isShuttingDown() || m_engine.vm().state() != ContainerVM::State::running) return false;
    return policyRestarts(exitCode, false);
}

bool DockerContainer::policyRestarts(int exitCode, bool atEngineStart) const {
    json policy = hostConfig().value("RestartPolicy", json::object());
    std::string name = policy.is_object() && policy.value("Name", json("")).is_string() ? policy.value("Name", std::string()) : "";
    if (name == "always") return atEngineStart || !m_stoppedByClient;
    if (name == "unless-stopped") return !m_stoppedByClient;
    if (name == "on-failure") {
        if (exitCode == 0 || m_stoppedByClient) return false;
        const json& maximum = policy.value("MaximumRetryCount", json());
        if (!maximum.is_number_integer()) return true;
        int64_t count = maximum.get<int64_t>();
        return count == 0 || count > m_restartCount;
    }
    return false;
}

bool DockerContainer::restartsAtEngineStart() const {
    std::lock_guard guard(m_stateLock);
    return m_state == State::exited && !m_isRemoved && !m_removalClaimed && !m_starting && policyRestarts(m_exitCode, true);
}

void DockerContainer::restartAfterBackoff() {
    try {
        start(true);
        bool running;
        {
            std::lock_guard guard(m_stateLock);
            running = m_state == State::running;
        }
        if (running) m_engine.publishContainerEvent(*this, "restart");
    } catch (const ContainerError&) {
        // Recorded by the failed start (state exited, its message kept for inspect).
    }
}

void DockerContainer::processEnded(int exitCode) {
    {
        std::lock_guard guard(m_health->lock);
        ++m_health->generation;
    }
    std::vector<std::shared_ptr<Attachment>> attachments;
    bool autoRemove = false;
    bool restart = false;
    double delay = 0;
    {
        std::lock_guard guard(m_stateLock);
        attachments.swap(m_attachments);
        m_stream.reset();
        m_pid = 0;
        m_run.reset();
        m_exitCode = exitCode;
        auto now = std::chrono::system_clock::now();
        // Quick successive failures back off; a run of ten seconds or more starts the count again.
        bool quick = !m_startedAt || now - *m_startedAt < std::chrono::seconds(10);
        m_backoff = quick ? m_backoff + 1 : 0;
        m_finishedAt = now;
        restart = m_state != State::removing && shouldRestart(exitCode);
        if (m_state != State::removing) m_state = restart ? State::restarting : State::exited;
        ++m_exits;
        if (restart) {
            ++m_restartCount;
            delay = std::min(0.1 * double(1 << std::min(std::max(m_backoff - 1, 0), 10)), 60.0);
        }
        autoRemove = !restart && hostConfig().value("AutoRemove", false) == true && !m_removalClaimed && !m_isRemoved;
    }
    m_condition.notify_all();
    for (const auto& attachment : attachments) attachment->close();
    auto attributes = eventAttributes();
    attributes["exitCode"] = std::to_string(exitCode);
    m_engine.events().publish({"container", "die", m_id, attributes});
    m_engine.saveState();
    if (restart) {
        dispatch::global().asyncAfter(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(delay)),
                                      [self = shared_from_this()] { self->restartAfterBackoff(); });
        return;
    }
    if (autoRemove) {
        try {
            destroy(true, true);
        } catch (const ContainerError&) {
            // A client's removal got there first.
        }
    }
}

int DockerContainer::wait(const std::string& condition) {
    std::unique_lock guard(m_stateLock);
    if (condition == "removed") {
        m_condition.wait(guard, [&] { return m_isRemoved; });
        return m_exitCode;
    }
    bool active = m_state == State::running || m_state == State::paused || m_state == State::restarting || m_starting;
    if (condition == "not-running" && !active) return m_exitCode;
    int64_t seen = m_exits;
    m_condition.wait(guard, [&] { return m_exits != seen || m_isRemoved; });
    return m_exitCode;
}

void DockerContainer::kill(const std::string& signal) {
    std::string word = signalWord(signal.empty() ? "KILL" : signal);
    {
        std::lock_guard guard(m_stateLock);
        if (m_state != State::running && m_state != State::paused) throw ContainerError(409, "Container " + m_id + " is not running");
        m_stoppedByClient = true;
    }
    auto [output, status] = m_engine.agent()->output("crun kill " + m_id + " " + word);
    if (status != 0) {
        std::string message = trimmedText(output);
        throw ContainerError(500, message.empty() ? "Cannot kill container " + m_id : "Cannot kill container " + m_id + ": " + message);
    }
}

bool DockerContainer::stop(std::optional<int> timeout, std::optional<std::string> signal) {
    {
        std::lock_guard guard(m_stateLock);
        if (m_state == State::restarting) {
            // The pending restart finds it exited and does nothing.
            m_state = State::exited;
            m_stoppedByClient = true;
            m_condition.notify_all();
            return true;
        }
        if (m_state != State::running && m_state != State::paused) return false;
        m_stoppedByClient = true;
    }
    if (!signal) {
        const json& configured = m_config.value("StopSignal", json());
        signal = configured.is_string() ? configured.get<std::string>() : "TERM";
    }
    if (!timeout) {
        const json& configured = m_config.value("StopTimeout", json());
        timeout = configured.is_number_integer() ? configured.get<int>() : 10;
    }
    std::string word = signalWord(*signal);
    // A paused process can't act on its signal: it thaws first.
    (void)m_engine.agent()->output("crun resume " + m_id + " 2>/dev/null; crun kill " + m_id + " " + word + " 2>/dev/null");
    std::unique_lock guard(m_stateLock);
    int64_t seen = m_exits;
    auto ended = [&] { return m_exits != seen || m_state != State::running; };
    // The grace period runs on the dispatch clock (tests run it in virtual time).
    if (*timeout < 0 ||
        !dispatch::currentClock()->waitUntil(guard, m_condition, dispatch::now() + std::chrono::seconds(*timeout), ended)) {
        guard.unlock();
        (void)m_engine.agent()->output("crun kill " + m_id + " KILL 2>/dev/null");
        guard.lock();
        m_condition.wait(guard, ended);
    }
    return true;
}

void DockerContainer::attach(const std::shared_ptr<HTTPConnection>& connection, bool stdinWanted, bool stdoutWanted,
                             bool stderrWanted) {
    auto attachment = std::make_shared<Attachment>();
    attachment->connection = connection;
    attachment->stdoutWanted = stdoutWanted;
    attachment->stderrWanted = stderrWanted;
    {
        std::lock_guard guard(m_stateLock);
        m_attachments.push_back(attachment);
    }
    if (!stdinWanted) return;
    // The client's bytes go to the process's input; its end of input ends the process's.
    std::thread([self = shared_from_this(), connection] {
        std::string pending = connection->takeBuffered();
        auto send = [&](const std::string& bytes) {
            std::shared_ptr<AgentStream> stream;
            {
                std::unique_lock guard(self->m_stateLock);
                self->m_condition.wait(guard, [&] { return self->m_stream || self->m_isRemoved || self->m_state == State::exited; });
                stream = self->m_stream;
            }
            return stream && stream->writeInput(bytes);
        };
        if (!pending.empty() && !send(pending)) return;
        char buffer[65536];
        for (;;) {
            ssize_t got = ::recv(connection->descriptor(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            if (!send(std::string(buffer, size_t(got)))) return;
        }
        std::lock_guard guard(self->m_stateLock);
        if (self->m_stream)
            self->m_stream->endInput();
        else
            self->m_stdinEnded = true;
    }).detach();
}

void DockerContainer::addExecID(const std::string& id) {
    std::lock_guard guard(m_stateLock);
    m_execIDs.push_back(id);
}

void DockerContainer::setPaused(bool paused) {
    {
        std::lock_guard guard(m_stateLock);
        if (m_state != State::running && m_state != State::paused) throw ContainerError(409, "Container " + m_id + " is not running");
        if (paused && m_state == State::paused) throw ContainerError(409, "Container " + m_id + " is already paused");
        if (!paused && m_state != State::paused) throw ContainerError(409, "Container " + m_id + " is not paused");
    }
    auto [output, status] = m_engine.agent()->output(std::string("crun ") + (paused ? "pause " : "resume ") + m_id);
    if (status != 0) throw ContainerError(500, trimmedText(output));
    {
        std::lock_guard guard(m_stateLock);
        // The process may have ended meanwhile: its end wins.
        if (m_state == State::running || m_state == State::paused) m_state = paused ? State::paused : State::running;
    }
    m_condition.notify_all();
    m_engine.saveState();
    m_engine.publishContainerEvent(*this, paused ? "pause" : "unpause");
}

void DockerEngine::restartContainersAtStart() {
    std::vector<std::shared_ptr<DockerContainer>> chosen;
    for (const auto& container : containers())
        if (container->restartsAtEngineStart()) chosen.push_back(container);
    if (chosen.empty()) return;
    // In the background: the first start boots the VM while the engine already answers.
    dispatch::global().async([chosen] {
        for (const auto& container : chosen) {
            try {
                container->start();
            } catch (const ContainerError&) {
                // Recorded by the start; inspect shows its message.
            }
        }
    });
}

namespace {

// Sleeps on the dispatch clock (tests run it in virtual time).
void sleepFor(double seconds) {
    std::mutex pause;
    std::condition_variable never;
    std::unique_lock held(pause);
    dispatch::currentClock()->waitUntil(held, never,
                                        dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)),
                                        [] { return false; });
}

}  // namespace

void DockerContainer::startHealthChecks() {
    json settings = m_config.value("Healthcheck", json());
    if (!settings.is_object()) {
        json imageSettings = imageConfig().value("Healthcheck", json());
        settings = imageSettings.is_object() ? imageSettings : json();
    }
    std::vector<std::string> test;
    if (settings.is_object() && settings.value("Test", json()).is_array())
        for (const auto& word : settings["Test"])
            if (word.is_string()) test.push_back(word.get<std::string>());
    if (test.empty() || test[0] == "NONE" || test.size() < 2) {
        std::lock_guard guard(m_health->lock);
        m_health->current.clear();
        return;
    }
    std::vector<std::string> command;
    if (test[0] == "CMD-SHELL") {
        std::string joined;
        for (size_t index = 1; index < test.size(); ++index) joined += (index > 1 ? " " : "") + test[index];
        command = {"/bin/sh", "-c", joined};
    } else {
        command.assign(test.begin() + 1, test.end());
    }
    double interval = healthcheckSeconds("Interval", settings, 30), timeout = healthcheckSeconds("Timeout", settings, 30);
    double startPeriod = healthcheckSeconds("StartPeriod", settings, 0), startInterval = healthcheckSeconds("StartInterval", settings, 5);
    const json& retriesValue = settings.value("Retries", json());
    int retries = retriesValue.is_number_integer() && retriesValue.get<int64_t>() >= 1 ? int(std::min<int64_t>(retriesValue.get<int64_t>(), 1 << 30)) : 3;
    int64_t generation;
    {
        std::lock_guard guard(m_health->lock);
        generation = ++m_health->generation;
        m_health->current = "starting";
        m_health->failingStreak = 0;
        m_health->history.clear();
    }
    auto started = dispatch::now();
    std::thread([self = shared_from_this(), command, interval, timeout, startPeriod, startInterval, retries, generation, started] {
        auto elapsed = [&] { return std::chrono::duration<double>(dispatch::now() - started).count(); };
        double wait = elapsed() < startPeriod ? std::min(startInterval, interval) : interval;
        for (;;) {
            sleepFor(wait);
            {
                std::lock_guard guard(self->m_health->lock);
                if (self->m_health->generation != generation) return;
            }
            if (!self->isActive()) return;
            std::string checkStart = dockerTime(std::chrono::system_clock::now());
            auto [code, output] = self->runHealthCheck(command, timeout);
            double after = elapsed();
            std::string before, now;
            {
                std::lock_guard guard(self->m_health->lock);
                json entry = {{"Start", checkStart}, {"End", dockerTime(std::chrono::system_clock::now())}, {"ExitCode", code}, {"Output", output}};
                before = self->m_health->record(entry, code, after >= startPeriod, retries);
                now = self->m_health->current;
                if (self->m_health->generation != generation) return;
            }
            if (now != before) self->m_engine.events().publish({"container", "health_status: " + now, self->m_id, self->eventAttributes()});
            wait = now == "starting" && after < startPeriod ? startInterval : interval;
        }
    }).detach();
}

std::pair<int, std::string> DockerContainer::runHealthCheck(const std::vector<std::string>& command, double timeout) {
    std::filesystem::path processFile = bundleFolder() / ("health-" + makeDockerID() + ".json");
    std::shared_ptr<AgentStream> stream;
    try {
        json process = DockerEngine::execProcess(*this, {{"Cmd", command}});
        writeFileAtomically(processFile, process.dump());
        stream.reset(m_engine.agent()->openStream("EXEC", m_id, processFile.string(), std::nullopt).release());
    } catch (const std::exception&) {
        std::error_code error;
        std::filesystem::remove(processFile, error);
        return {-1, "the check couldn't start"};
    }
    stream->endInput();
    struct Result {
        std::mutex lock;
        std::condition_variable changed;
        std::string output;
        std::optional<int> code;
        std::optional<int32_t> process;
        bool done = false;
    };
    auto result = std::make_shared<Result>();
    std::thread reader([stream, result] {
        while (auto frame = stream->readFrame()) {
            std::lock_guard guard(result->lock);
            if (frame->started) result->process = int32_t(*frame->started);
            for (const auto* bytes : {&frame->stdoutBytes, &frame->stderrBytes})
                if (*bytes && result->output.size() < 4096) result->output += **bytes;
            if (frame->exited) {
                result->code = int(*frame->exited);
                break;
            }
        }
        std::lock_guard guard(result->lock);
        result->done = true;
        result->changed.notify_all();
    });
    bool timedOut;
    std::optional<int32_t> process;
    {
        std::unique_lock guard(result->lock);
        auto deadline = dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(timeout));
        timedOut = !dispatch::currentClock()->waitUntil(guard, result->changed, deadline, [&] { return result->done; });
        process = result->process;
    }
    if (timedOut && process) (void)m_engine.agent()->output(killScript("KILL", *process));
    stream->close();
    reader.join();
    std::error_code error;
    std::filesystem::remove(processFile, error);
    std::lock_guard guard(result->lock);
    if (timedOut || !result->code)
        return {-1, "Health check exceeded timeout (" + std::to_string(int64_t(timeout)) + "s)"};
    std::string output = result->output.substr(0, 4096);
    // Invalid UTF-8 shows as the replacement character.
    std::string clean;
    for (size_t index = 0; index < output.size();) {
        unsigned char lead = static_cast<unsigned char>(output[index]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && index + length <= output.size();
        for (size_t next = 1; valid && next < length; ++next)
            valid = (static_cast<unsigned char>(output[index + next]) & 0xC0) == 0x80;
        if (valid) {
            clean.append(output, index, length);
            index += length;
        } else {
            clean += "\xEF\xBF\xBD";
            ++index;
        }
    }
    return {*result->code, clean};
}

}  // namespace brisel::containers
