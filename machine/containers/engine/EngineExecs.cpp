// Exec instances: made in a running container, started on the request's connection (or detached),
// inspected, resized and signalled; the engine's own routes add signals and deadlines.
#include "machine/containers/engine/DockerEngine.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/engine/ContainerAgent.h"
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/DockerExec.h"
#include "platform/dispatch/Queue.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <thread>

namespace brisel::containers {

using json = nlohmann::json;

namespace {

void requireRunning(const DockerContainer& container) {
    auto state = container.stateSnapshot().state;
    if (state == DockerContainer::State::paused)
        throw ContainerError(409, "Container " + container.id() + " is paused, unpause the container before exec");
    if (state != DockerContainer::State::running) throw ContainerError(409, "Container " + container.id() + " is not running");
}

}  // namespace

json DockerEngine::execProcess(DockerContainer& container, const json& options) {
    json configuration = json::parse(readFileContents(container.bundleFolder() / "config.json"), nullptr, false);
    if (!configuration.is_object() || !configuration.contains("process"))
        throw ContainerError(500, "The runtime configuration of container " + container.id() + " can't be read.");
    json process = configuration["process"];
    process["args"] = options["Cmd"];
    process["terminal"] = options.value("Tty", false) == true;
    if (auto env = options.find("Env"); env != options.end() && env->is_array()) {
        json merged = json::array();
        for (const auto& entry : process.value("env", json::array())) {
            std::string text = entry.get<std::string>();
            std::string key = text.substr(0, text.find('='));
            bool replaced = false;
            for (const auto& extra : *env)
                if (extra.is_string() && extra.get<std::string>().substr(0, extra.get<std::string>().find('=')) == key) replaced = true;
            if (!replaced) merged.push_back(text);
        }
        for (const auto& extra : *env)
            if (extra.is_string()) merged.push_back(extra);
        process["env"] = merged;
    }
    if (auto directory = options.find("WorkingDir"); directory != options.end() && directory->is_string() && !directory->get<std::string>().empty())
        process["cwd"] = *directory;
    if (auto user = options.find("User"); user != options.end() && user->is_string() && !user->get<std::string>().empty()) {
        auto resolved = container.resolveUser(user->get<std::string>());
        process["user"] = {{"uid", resolved.uid}, {"gid", resolved.gid}, {"additionalGids", resolved.additionalGids}};
    }
    return process;
}

std::shared_ptr<DockerExec> DockerEngine::exec(const std::string& id) const {
    std::lock_guard guard(m_lock);
    auto found = m_execs.find(id);
    if (found == m_execs.end()) throw ContainerError(404, "No such exec instance: " + id);
    return found->second;
}

std::string DockerEngine::createExec(const std::shared_ptr<DockerContainer>& container, HTTPBody& body) {
    json options = body.readJSONObject();
    const json& command = options.value("Cmd", json());
    bool usable = command.is_array() && !command.empty();
    for (const auto& word : usable ? command : json::array())
        if (!word.is_string()) usable = false;
    if (!usable) throw ContainerError(400, "No exec command specified");
    requireRunning(*container);
    auto made = std::make_shared<DockerExec>(makeDockerID(), container, options);
    made->containerID = container->id();
    {
        std::lock_guard guard(m_lock);
        m_execs[made->id] = made;
    }
    container->addExecID(made->id);
    return made->id;
}

void DockerEngine::runExec(const std::shared_ptr<DockerExec>& exec, const json& startOptions,
                           const std::shared_ptr<HTTPConnection>& connection, bool upgrade) {
    auto container = exec->container.lock();
    if (!container) throw ContainerError(404, "No such container: " + exec->containerID);
    {
        std::lock_guard guard(exec->lock);
        if (exec->started) throw ContainerError(409, "Exec " + exec->id + " has already been started");
        exec->started = true;
    }
    requireRunning(*container);
    bool terminal = startOptions.value("Tty", exec->options.value("Tty", false)) == true;
    bool detach = startOptions.value("Detach", false) == true;
    std::optional<std::pair<int, int>> size;
    if (terminal) {
        size = std::pair{24, 80};
        const json& given = startOptions.value("ConsoleSize", json());
        if (given.is_array() && given.size() == 2 && given[0].is_number_integer() && given[1].is_number_integer() &&
            given[0].get<int>() > 0 && given[1].get<int>() > 0)
            size = std::pair{given[0].get<int>(), given[1].get<int>()};
    }
    bool stdinWanted = exec->options.value("AttachStdin", false) == true && !detach;
    bool stdoutWanted = exec->options.value("AttachStdout", false) == true && !detach;
    bool stderrWanted = exec->options.value("AttachStderr", false) == true && !detach;
    if (detach) {
        connection->respond(200, "", "");
    } else {
        connection->writeStreamHead(upgrade, terminal ? "application/vnd.docker.raw-stream"
                                                      : "application/vnd.docker.multiplexed-stream");
    }
    std::filesystem::path processFile = container->bundleFolder() / ("exec-" + exec->id + ".json");
    std::shared_ptr<AgentStream> stream;
    try {
        // A process that can't be set up (an unknown user) ends as a command that couldn't run.
        writeFileAtomically(processFile, execProcess(*container, exec->options).dump());
        stream.reset(agent()->openStream("EXEC", container->id(), processFile.string(), size).release());
    } catch (const ContainerError& error) {
        // The exit code is recorded before the stream ends: the client asks for it as soon as it has
        // read the end, and must not find the exec without one (it would read success).
        {
            std::lock_guard guard(exec->lock);
            exec->exitCode = 126;
        }
        if (!detach) {
            std::string message = error.message() + "\n";
            connection->write(terminal ? message : streamFrame(message, 2));
            ::shutdown(connection->descriptor(), SHUT_RDWR);
        }
        return;
    }
    {
        std::lock_guard guard(exec->lock);
        exec->running = true;
        exec->hasTerminal = terminal;
    }
    std::thread input;
    if (stdinWanted) {
        input = std::thread([connection, stream] {
            std::string pending = connection->takeBuffered();
            if (!pending.empty()) stream->writeInput(pending);
            char buffer[65536];
            ssize_t got;
            while ((got = ::recv(connection->descriptor(), buffer, sizeof buffer, 0)) > 0)
                if (!stream->writeInput(std::string_view(buffer, size_t(got)))) break;
            stream->endInput();
        });
    } else {
        stream->endInput();
    }
    int exitCode = 126;
    bool started = false;
    auto signalNow = [&](const std::string& name, int32_t pid) { (void)agent()->output(killScript(name, pid)); };
    while (auto frame = stream->readFrame()) {
        if (frame->started) {
            started = true;
            std::optional<std::string> pending;
            {
                std::lock_guard guard(exec->lock);
                exec->signals.pid = int32_t(*frame->started);
                pending.swap(exec->signals.pending);
            }
            if (pending) signalNow(*pending, int32_t(*frame->started));
        }
        if (frame->stdoutBytes && stdoutWanted)
            connection->write(terminal ? *frame->stdoutBytes : streamFrame(*frame->stdoutBytes, 1));
        if (frame->stderrBytes && (stderrWanted || !started))
            connection->write(terminal ? *frame->stderrBytes : streamFrame(*frame->stderrBytes, 2));
        if (frame->exited) {
            exitCode = int(*frame->exited);
            break;
        }
    }
    stream->close();
    {
        std::lock_guard guard(exec->lock);
        exec->running = false;
        exec->exitCode = exitCode;
    }
    std::error_code error;
    std::filesystem::remove(processFile, error);
    if (!detach) {
        ::shutdown(connection->descriptor(), SHUT_RDWR);
    }
    if (input.joinable()) input.join();
}

bool DockerEngine::handleExecs(HTTPRequest& request, HTTPBody& body, const std::shared_ptr<HTTPConnection>& connection) {
    const auto& c = request.components;
    const std::string& method = request.method;
    if (c.size() == 4 && c[0] == "_brisel" && c[1] == "exec" && method == "POST") {
        if (c[3] == "kill") {
            std::string name = parseExecSignal(request.queryValue("signal"));
            auto found = exec(c[2]);
            std::optional<int32_t> pid;
            {
                std::lock_guard guard(found->lock);
                pid = found->signals.record(name, found->running, found->id);
            }
            if (pid) (void)agent()->output(killScript(name, *pid));
            connection->respond(204, "", "");
            return false;
        }
        if (c[3] == "deadline") {
            double seconds = parseSecondsQuery(request.queryValue("seconds"), "seconds", 0.001, 86400);
            double grace = parseSecondsQuery(request.queryValue("grace").value_or("5"), "grace", 0, 3600);
            auto found = exec(c[2]);
            {
                std::lock_guard guard(found->lock);
                if (!found->running) throw ContainerError(409, "Exec " + found->id + " is not running");
            }
            auto deliver = [this, found](const std::string& name) {
                std::optional<int32_t> pid;
                {
                    std::lock_guard guard(found->lock);
                    if (!found->running || found->signals.pid <= 0 || found->signals.sent.count(name)) return;
                    found->signals.sent.insert(name);
                    pid = found->signals.pid;
                }
                (void)agent()->output(killScript(name, *pid));
            };
            auto after = [](double seconds) {
                return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
            };
            dispatch::global().asyncAfter(after(seconds), [deliver] { deliver("TERM"); });
            dispatch::global().asyncAfter(after(seconds + grace), [deliver] { deliver("KILL"); });
            connection->respond(204, "", "");
            return false;
        }
    }
    if (c.size() != 3 || c[0] != "exec") {
        notFound(request, *connection);
        return false;
    }
    auto found = exec(c[1]);
    if (method == "POST" && c[2] == "start") {
        json options = body.readJSONObject();
        runExec(found, options, connection, request.header("upgrade").has_value());
        return true;
    }
    if (method == "GET" && c[2] == "json") {
        connection->respondJSON(200, found->inspectDocument());
        return false;
    }
    if (method == "POST" && c[2] == "resize") {
        auto rows = request.queryInt("h"), columns = request.queryInt("w");
        int32_t pid;
        {
            std::lock_guard guard(found->lock);
            pid = found->running && found->hasTerminal ? found->signals.pid : 0;
        }
        if (pid > 0 && rows && columns && *rows > 0 && *columns > 0 && *rows < 65536 && *columns < 65536)
            agent()->resize(pid, int(*rows), int(*columns));
        connection->respond(200, "", "");
        return false;
    }
    notFound(request, *connection);
    return false;
}

}  // namespace brisel::containers
