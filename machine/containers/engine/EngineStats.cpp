// GET /containers/<id>/stats: one sample of the container's cgroup, the VM's CPU time and the
// container's network counters, once or every second while the container runs.
#include "machine/containers/engine/DockerEngine.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/engine/ContainerAgent.h"
#include "machine/containers/engine/DockerContainer.h"

#include "platform/dispatch/Clock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <condition_variable>
#include <mutex>

namespace brisel::containers {

using json = nlohmann::json;

namespace {

std::optional<int64_t> decimal(const std::string& text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

json DockerEngine::containerStats(const DockerContainer& container) {
    std::string output;
    if (container.isActive()) {
        std::string c = "/sys/fs/cgroup/brisel/" + container.id();
        std::string script = "cat " + c + "/memory.current " + c + "/memory.max " + c + "/pids.current 2>/dev/null; "
                             "awk '/usage_usec/ {print $2}' " + c + "/cpu.stat 2>/dev/null; "
                             "awk '/^cpu / {print $2+$3+$4+$5+$6+$7+$8}' /proc/stat; "
                             "echo NETDEV; p=$(crun state " + container.id() +
                             " 2>/dev/null | sed -n 's/.*\"pid\": *\\([0-9][0-9]*\\).*/\\1/p'); "
                             "[ -n \"$p\" ] && cat /proc/$p/net/dev 2>/dev/null";
        try {
            output = m_agent->output(script).first;
        } catch (const ContainerError&) {
            output.clear();  // the VM doesn't answer: an empty sample
        }
    }
    std::string numbers = output, devices;
    if (auto split = output.find("NETDEV\n"); split != std::string::npos) {
        numbers = output.substr(0, split);
        devices = output.substr(split + 7);
    }
    std::vector<std::string> lines;
    std::istringstream numberLines(numbers);
    for (std::string line; std::getline(numberLines, line);)
        if (!line.empty()) lines.push_back(line);
    auto lineValue = [&](size_t index) { return index < lines.size() ? decimal(lines[index]).value_or(0) : 0; };
    auto [memoryMB, cpus] = vmResources(m_paths.root, m_overrides);
    std::optional<int64_t> maximum = lines.size() > 1 ? decimal(lines[1]) : std::nullopt;
    int64_t usage = lineValue(3) * 1000;
    json stats = {{"read", dockerTime(std::chrono::system_clock::now())},
                  {"preread", "0001-01-01T00:00:00Z"},
                  {"name", "/" + container.name()},
                  {"id", container.id()},
                  {"pids_stats", {{"current", lineValue(2)}}},
                  {"num_procs", 0},
                  {"cpu_stats",
                   {{"cpu_usage", {{"total_usage", usage}, {"usage_in_kernelmode", 0}, {"usage_in_usermode", usage}}},
                    {"system_cpu_usage", lineValue(4) * 10000000},
                    {"online_cpus", cpus},
                    {"throttling_data", {{"periods", 0}, {"throttled_periods", 0}, {"throttled_time", 0}}}}},
                  {"precpu_stats", {{"cpu_usage", {{"total_usage", 0}}}, {"system_cpu_usage", 0}, {"online_cpus", cpus}}},
                  {"memory_stats", {{"usage", lineValue(0)}, {"limit", maximum ? *maximum : memoryMB * 1048576}, {"stats", json::object()}}},
                  {"blkio_stats", json::object()}};
    json networks = json::object();
    std::istringstream deviceLines(devices);
    for (std::string line; std::getline(deviceLines, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name == "lo") continue;
        std::vector<int64_t> counters;
        std::istringstream pieces(line.substr(colon + 1));
        for (std::string piece; pieces >> piece;)
            if (auto value = decimal(piece)) counters.push_back(*value);
        if (counters.size() < 12) continue;
        networks[name] = {{"rx_bytes", counters[0]}, {"rx_packets", counters[1]}, {"rx_errors", counters[2]},
                          {"rx_dropped", counters[3]}, {"tx_bytes", counters[8]}, {"tx_packets", counters[9]},
                          {"tx_errors", counters[10]}, {"tx_dropped", counters[11]}};
    }
    json host = container.hostConfig();
    std::string mode = host.value("NetworkMode", json("")).is_string() ? host.value("NetworkMode", std::string()) : "";
    if (mode != "host" && mode != "none" && mode.rfind("container:", 0) != 0 && !networks.empty()) stats["networks"] = networks;
    return stats;
}

void DockerEngine::statsRoute(const DockerContainer& container, const HTTPRequest& request, HTTPConnection& connection) {
    std::string stream = "true";
    if (auto found = request.query.find("stream"); found != request.query.end() && !found->second.empty())
        stream = found->second.back();
    std::transform(stream.begin(), stream.end(), stream.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (stream != "1" && stream != "true") {
        connection.respondJSON(200, containerStats(container));
        return;
    }
    connection.beginChunkedAnswer(200, "application/json");
    for (;;) {
        if (!connection.writeChunk(containerStats(container).dump() + "\r\n")) return;
        // A second on the dispatch clock (tests run it in virtual time).
        std::mutex pause;
        std::condition_variable never;
        std::unique_lock held(pause);
        dispatch::currentClock()->waitUntil(held, never, dispatch::now() + std::chrono::seconds(1), [] { return false; });
        if (!container.isActive()) break;
    }
    connection.endChunkedAnswer();
}

}  // namespace brisel::containers
