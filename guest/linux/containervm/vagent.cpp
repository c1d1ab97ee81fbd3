// vagent: the container VM's agent. It answers the engine's commands, one per connection on the
// agent's socket: PING, shell scripts, file writes, container processes through the runtime with their
// output in frames, terminal resizes and relays to sockets, TCP and UDP ports inside the VM.
//
// Usage: vagent --listen <socket path> [--state <runtime folder>]; started by the name "crun" it is
// the runtime command of the VM's scripts.
// (NET and NETDEL lines belong to the network fabric and are answered as unknown commands.)
#include "guest/linux/containervm/ContainerRuntime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <nlohmann/json.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Where the runtime keeps its records; the runtime command that the engine's scripts call reads it
// from the environment the agent hands down.
const char* const stateVariable = "VAGENT_RUNTIME_STATE";
std::string stateFolder = "/run/brisel/runtime";

containervm::ContainerRuntime& runtime() {
    static containervm::ContainerRuntime shared(stateFolder);
    return shared;
}

// The runtime command of the VM's scripts: kill <id> [signal], pause <id>, resume <id>, state <id>,
// delete [-f] <id>.
int runtimeCommand(int argc, char** argv) {
    if (const char* folder = std::getenv(stateVariable)) stateFolder = folder;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool force = false;
    if (arguments.size() >= 2 && arguments[0] == "delete" && arguments[1] == "-f") {
        force = true;
        arguments.erase(arguments.begin() + 1);
    }
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: %s kill|pause|resume|state|delete [-f] <id> [signal]\n", argv[0]);
        return 2;
    }
    const std::string& verb = arguments[0];
    const std::string& id = arguments[1];
    try {
        if (verb == "kill") {
            int signal = SIGTERM;
            if (arguments.size() > 2) {
                static const std::map<std::string, int> names = {{"KILL", SIGKILL}, {"TERM", SIGTERM}, {"INT", SIGINT},
                                                                 {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},
                                                                 {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}};
                std::string name = arguments[2].rfind("SIG", 0) == 0 ? arguments[2].substr(3) : arguments[2];
                auto found = names.find(name);
                signal = found != names.end() ? found->second : std::atoi(name.c_str());
                if (signal <= 0 || signal >= 65) {
                    std::fprintf(stderr, "unknown signal %s\n", arguments[2].c_str());
                    return 1;
                }
            }
            if (!runtime().kill(id, signal)) {
                std::fprintf(stderr, "container %s is not running\n", id.c_str());
                return 1;
            }
        } else if (verb == "pause") {
            runtime().pause(id);
        } else if (verb == "resume") {
            runtime().resume(id);
        } else if (verb == "state") {
            auto status = runtime().status(id);
            if (!status) {
                std::fprintf(stderr, "container %s does not exist\n", id.c_str());
                return 1;
            }
            std::printf("{\"id\": \"%s\", \"pid\": %d, \"status\": \"%s\"}\n", id.c_str(),
                        int(runtime().pidOf(id).value_or(0)), status->c_str());
        } else if (verb == "delete") {
            if (!force && runtime().pidOf(id)) {
                std::fprintf(stderr, "container %s is running\n", id.c_str());
                return 1;
            }
            runtime().remove(id);
        } else {
            std::fprintf(stderr, "unknown command %s\n", verb.c_str());
            return 2;
        }
    } catch (const containervm::RuntimeError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

// vroot <folder> <command> [arguments]: runs one of the VM's own tools (found on the VM's PATH
// before the move) with `folder` as its root, so that a path inside the folder can't lead out of it.
// Exits 125 when it can't.
int vroot(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vroot <folder> <command> [arguments]\n");
        return 125;
    }
    std::string command = argv[2];
    int program = -1;
    if (command.find('/') != std::string::npos) {
        program = ::open(command.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        const char* path = std::getenv("PATH");
        std::string folders = path ? path : "/sbin:/bin:/usr/sbin:/usr/bin";
        size_t start = 0;
        while (program < 0 && start <= folders.size()) {
            size_t end = folders.find(':', start);
            if (end == std::string::npos) end = folders.size();
            std::string candidate = folders.substr(start, end - start) + "/" + command;
            program = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
            start = end + 1;
        }
    }
    if (program < 0) {
        std::fprintf(stderr, "vroot: %s: not found\n", command.c_str());
        return 125;
    }
    if (::chroot(argv[1]) != 0 || ::chdir("/") != 0) {
        std::fprintf(stderr, "vroot: %s: %s\n", argv[1], std::strerror(errno));
        return 125;
    }
    // Descriptor-based exec: the program comes from the VM, never from the folder.
    ::fexecve(program, argv + 2, environ);
    std::fprintf(stderr, "vroot: %s: %s\n", command.c_str(), std::strerror(errno));
    return 125;
}

// The network namespace a bundle names under /run/netns/ and nothing made yet: a fresh one with its
// loopback up (the fabric's NET commands give it interfaces). Answers the path it made, if any.
std::optional<std::string> makeNetworkNamespace(const std::string& bundle) {
    std::ifstream file(bundle + "/config.json");
    nlohmann::json configuration = nlohmann::json::parse(file, nullptr, false);
    if (!configuration.is_object()) return std::nullopt;
    std::string path;
    for (const auto& entry : configuration.value("linux", nlohmann::json::object()).value("namespaces", nlohmann::json::array()))
        if (entry.is_object() && entry.value("type", "") == "network" && entry.value("path", nlohmann::json("")).is_string())
            path = entry.value("path", "");
    if (path.rfind("/run/netns/", 0) != 0 || path.find('/', 11) != std::string::npos || path.size() <= 11) return std::nullopt;
    if (::access(path.c_str(), F_OK) == 0) return std::nullopt;
    ::mkdir("/run/netns", 0755);
    int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (made < 0) return std::nullopt;
    ::close(made);
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
        int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request = {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (socket >= 0 && ::ioctl(socket, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags = short(request.ifr_flags | IFF_UP);
            ::ioctl(socket, SIOCSIFFLAGS, &request);
        }
        ::_exit(::mount("/proc/self/ns/net", path.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

void removeNetworkNamespace(const std::string& path) {
    ::umount2(path.c_str(), MNT_DETACH);
    ::unlink(path.c_str());
}

// The terminals of running processes, by the process id the engine was told, for RESIZE.
std::mutex terminalsLock;
std::map<pid_t, int> terminals;

bool writeAll(int descriptor, const void* data, size_t size) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::send(descriptor, bytes, size, MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK) written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

bool writeText(int descriptor, const std::string& text) {
    return writeAll(descriptor, text.data(), text.size());
}

// "%20" → " "; a "%" without two hexadecimal digits stays as it is.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[index + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[index + 2]))) {
            out += char(std::stoi(text.substr(index + 1, 2), nullptr, 16));
            index += 2;
        } else {
            out += text[index];
        }
    }
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        if (end > start) result.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

int exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// SH: the script's output and error output go to the connection as they come, then the exit line.
void runShell(int connection, const std::string& script) {
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(connection, 1);
        ::dup2(connection, 2);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0) {
        status = 127 << 8;
    } else {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    writeText(connection, "\n#EXIT " + std::to_string(exitStatus(status)));
}

// WRITE: the body up to the end of the sending side becomes the file, replaced whole.
void writeFile(int connection, const std::string& path, std::string body) {
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        body.append(buffer, size_t(got));
    }
    std::string temporary = path + ".vagent-new";
    int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = file >= 0 && writeAll(file, body.data(), body.size());
    if (file >= 0) ::close(file);
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) {
        writeText(connection, "\n#EXIT 0");
        return;
    }
    int error = errno;
    ::unlink(temporary.c_str());
    writeText(connection, std::string("vagent: ") + path + ": " + std::strerror(error) + "\n#EXIT 1");
}

void sendFrame(int connection, uint8_t kind, const char* payload, uint32_t length) {
    unsigned char header[5] = {kind, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    writeAll(connection, header, 5);
    if (length > 0) writeAll(connection, payload, length);
}

void sendNumber(int connection, uint8_t kind, uint32_t number) {
    char bytes[4] = {char(number >> 24), char(number >> 16), char(number >> 8), char(number)};
    sendFrame(connection, kind, bytes, 4);
}

// RUN and EXEC: the runtime starts the container's process with the connection's bytes as its
// standard input; its output comes back in frames, then its exit status. A process that never got
// to its program is reported as its error text and an exit status, without a started frame.
void runProcess(int connection, const std::function<pid_t(const containervm::ContainerRuntime::Stdio&)>& launch,
                std::optional<std::pair<int, int>> terminal, std::string pendingInput,
                const std::function<void()>& ended = {}) {
    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1};
    int master = -1, slave = -1;
    if (terminal) {
        struct winsize size = {};
        size.ws_row = uint16_t(terminal->first);
        size.ws_col = uint16_t(terminal->second);
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
            sendNumber(connection, 3, 127);
            return;
        }
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        sendNumber(connection, 3, 127);
        return;
    }
    containervm::ContainerRuntime::Stdio stdio = terminal ? containervm::ContainerRuntime::Stdio{slave, slave, slave, true}
                                                          : containervm::ContainerRuntime::Stdio{input[0], output[1], errors[1], false};
    pid_t child = -1;
    try {
        child = launch(stdio);
    } catch (const containervm::RuntimeError& error) {
        std::string message = std::string(error.what()) + "\n";
        sendFrame(connection, 2, message.data(), uint32_t(message.size()));
        for (int descriptor : {input[0], input[1], output[0], output[1], errors[0], errors[1], master, slave})
            if (descriptor >= 0) ::close(descriptor);
        sendNumber(connection, 3, uint32_t(error.status));
        return;
    }
    int toChild = terminal ? master : input[1];
    if (terminal) {
        ::close(slave);
    } else {
        ::close(input[0]);
        ::close(output[1]);
        ::close(errors[1]);
    }
    sendNumber(connection, 4, uint32_t(child));
    if (terminal) {
        std::lock_guard guard(terminalsLock);
        terminals[child] = master;
    }
    if (!pendingInput.empty()) writeAll(toChild, pendingInput.data(), pendingInput.size());
    bool inputOpen = true;
    std::vector<std::pair<int, uint8_t>> sources = terminal ? std::vector<std::pair<int, uint8_t>>{{master, 1}}
                                                            : std::vector<std::pair<int, uint8_t>>{{output[0], 1}, {errors[0], 2}};
    char buffer[65536];
    while (!sources.empty()) {
        std::vector<pollfd> polled;
        for (const auto& [descriptor, kind] : sources) polled.push_back({descriptor, POLLIN, 0});
        if (inputOpen) polled.push_back({connection, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inputOpen && polled.back().revents) {
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got > 0) {
                writeAll(toChild, buffer, size_t(got));
            } else {
                // The engine ended the input: the process sees the end of its standard input.
                inputOpen = false;
                if (terminal) {
                    char endOfFile = 4;
                    writeAll(master, &endOfFile, 1);
                } else {
                    ::close(input[1]);
                }
            }
        }
        for (size_t index = 0; index < sources.size();) {
            if (!polled[index].revents) {
                ++index;
                continue;
            }
            ssize_t got = ::read(sources[index].first, buffer, sizeof buffer);
            if (got > 0) {
                sendFrame(connection, sources[index].second, buffer, uint32_t(got));
                ++index;
            } else {
                // The end of an output (on a terminal: EIO once the process and its children left it).
                if (!terminal) ::close(sources[index].first);
                sources.erase(sources.begin() + long(index));
                polled.erase(polled.begin() + long(index));
            }
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (terminal) {
        std::lock_guard guard(terminalsLock);
        terminals.erase(child);
        ::close(master);
    } else if (inputOpen) {
        ::close(input[1]);
    }
    if (ended) ended();
    sendNumber(connection, 3, uint32_t(exitStatus(status)));
}

void resizeTerminal(const std::vector<std::string>& parts) {
    if (parts.size() != 4) return;
    pid_t pid = pid_t(std::atoi(parts[1].c_str()));
    struct winsize size = {};
    size.ws_row = uint16_t(std::atoi(parts[2].c_str()));
    size.ws_col = uint16_t(std::atoi(parts[3].c_str()));
    std::lock_guard guard(terminalsLock);
    if (auto found = terminals.find(pid); found != terminals.end()) ::ioctl(found->second, TIOCSWINSZ, &size);
}

// PROXY: the connection and a socket inside the VM exchange bytes until both sides have ended.
void relay(int connection, int target, const std::string& pending) {
    if (!pending.empty()) writeAll(target, pending.data(), pending.size());
    bool open[2] = {true, true};
    int ends[2] = {connection, target};
    char buffer[65536];
    while (open[0] || open[1]) {
        pollfd polled[2] = {{ends[0], short(open[0] ? POLLIN : 0), 0}, {ends[1], short(open[1] ? POLLIN : 0), 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int side = 0; side < 2; ++side) {
            if (!open[side] || !polled[side].revents) continue;
            ssize_t got = ::recv(ends[side], buffer, sizeof buffer, 0);
            if (got > 0 && writeAll(ends[1 - side], buffer, size_t(got))) continue;
            open[side] = false;
            ::shutdown(ends[1 - side], SHUT_WR);
            if (got != 0) open[1 - side] = false;
        }
    }
    ::close(target);
}

int connectTarget(const std::vector<std::string>& parts, int type = SOCK_STREAM) {
    if (parts.size() == 2 && parts[1].starts_with("/")) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (parts[1].size() >= sizeof address.sun_path) return -1;
        std::memcpy(address.sun_path, parts[1].c_str(), parts[1].size() + 1);
        int target = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (target >= 0 && ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return target;
        if (target >= 0) ::close(target);
        return -1;
    }
    if (parts.size() != 2 && parts.size() != 3) return -1;
    // Hosts are addresses inside the VM (a container's, or loopback): no name service is asked.
    std::string host = parts.size() == 3 ? parts[1] : "127.0.0.1";
    int port = std::atoi(parts.back().c_str());
    if (port < 1 || port > 65535) return -1;
    sockaddr_storage address = {};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        length = sizeof *v6;
    } else {
        return -1;
    }
    int target = ::socket(address.ss_family, type | SOCK_CLOEXEC, 0);
    if (target >= 0 && ::connect(target, reinterpret_cast<sockaddr*>(&address), length) == 0) return target;
    if (target >= 0) ::close(target);
    return -1;
}

// UDP: frames of a 2-byte big-endian length and a datagram from the engine become datagrams to the
// target; datagrams from the target go back framed the same way, until the engine ends the relay.
void relayDatagrams(int connection, int target, std::string pending) {
    char buffer[65536];
    for (;;) {
        while (pending.size() >= 2) {
            size_t length = size_t(uint8_t(pending[0])) << 8 | uint8_t(pending[1]);
            if (pending.size() < 2 + length) break;
            (void)::send(target, pending.data() + 2, length, MSG_NOSIGNAL);
            pending.erase(0, 2 + length);
        }
        pollfd polled[2] = {{connection, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (polled[0].revents) {
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            pending.append(buffer, size_t(got));
        }
        if (polled[1].revents) {
            ssize_t got = ::recv(target, buffer, sizeof buffer, 0);
            if (got < 0) continue;  // a refused datagram (nothing listens yet) isn't the end
            unsigned char header[2] = {uint8_t(got >> 8), uint8_t(got)};
            if (!writeAll(connection, header, 2) || !writeAll(connection, buffer, size_t(got))) break;
        }
    }
    ::close(target);
}

void serve(int connection) {
    // The command line; what came after it belongs to the command (a body or a process's input).
    std::string line, rest;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(connection);
            return;
        }
        line.append(buffer, size_t(got));
        if (size_t end = line.find('\n'); end != std::string::npos) {
            rest = line.substr(end + 1);
            line.resize(end);
            break;
        }
        if (line.size() > 1 << 20) {
            ::close(connection);
            return;
        }
    }
    auto parts = words(line);
    std::string word = parts.empty() ? "" : parts[0];
    if (word == "PING") {
        writeText(connection, "PONG\n");
    } else if (word == "SH") {
        runShell(connection, line.size() > 3 ? line.substr(3) : "");
    } else if (word == "WRITE" && parts.size() == 2) {
        writeFile(connection, parts[1], rest);
    } else if ((word == "RUN" || word == "EXEC") && (parts.size() == 3 || parts.size() == 6)) {
        std::optional<std::pair<int, int>> terminal;
        if (parts.size() == 6 && parts[3] == "tty") terminal = std::pair{std::atoi(parts[4].c_str()), std::atoi(parts[5].c_str())};
        std::string id = parts[1], path = percentDecoded(parts[2]);
        if (word == "RUN") {
            auto network = makeNetworkNamespace(path);
            runProcess(
                connection, [&](const auto& stdio) { return runtime().run(id, path, stdio); }, terminal, rest,
                [&] { runtime().remove(id); });
            if (network) removeNetworkNamespace(*network);
        }
        else
            runProcess(connection, [&](const auto& stdio) { return runtime().exec(id, path, stdio); }, terminal, rest);
    } else if (word == "UDP") {
        int target = connectTarget(parts, SOCK_DGRAM);
        if (target >= 0) relayDatagrams(connection, target, rest);
    } else if (word == "RESIZE") {
        resizeTerminal(parts);
    } else if (word == "PROXY") {
        int target = connectTarget(parts);
        if (target >= 0) {
            relay(connection, target, rest);
        }
    } else {
        writeText(connection, "vagent: unknown command " + word + "\n#EXIT 127");
    }
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = argc > 0 ? argv[0] : "";
    std::string base = name.substr(name.rfind('/') + 1);
    if (base == "crun") return runtimeCommand(argc, argv);
    if (base == "vroot") return vroot(argc, argv);
    if ((argc != 3 && argc != 5) || std::string(argv[1]) != "--listen" || (argc == 5 && std::string(argv[3]) != "--state")) {
        std::fprintf(stderr, "usage: vagent --listen <socket path> [--state <runtime folder>]\n");
        return 2;
    }
    if (argc == 5) stateFolder = argv[4];
    if (::getpid() == 1) {
        // As the machine's init: SIGTERM is the machine's stop; the disks get their data first.
        std::signal(SIGTERM, [](int) {
            ::sync();
            ::_exit(0);
        });
    }
    ::setenv(stateVariable, stateFolder.c_str(), 1);
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = argv[2];
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "vagent: the socket path is too long\n");
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0) {
        std::fprintf(stderr, "vagent: can't listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // Only the engine (this machine's same user) talks to the agent.
    ::chmod(path.c_str(), 0600);
    for (;;) {
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        std::thread(serve, connection).detach();
    }
}
