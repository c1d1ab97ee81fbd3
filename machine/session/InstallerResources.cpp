#include "machine/session/InstallerResources.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace brisel {
namespace InstallerResources {

namespace {

// The number of processors in a kernel CPU list ("0-7,12").
std::optional<int64_t> cpuListCount(const std::string& path) {
    std::ifstream in(path);
    std::string list;
    if (!(in >> list)) return std::nullopt;
    int64_t count = 0;
    std::stringstream pieces(list);
    for (std::string piece; std::getline(pieces, piece, ',');) {
        size_t dash = piece.find('-');
        try {
            if (dash == std::string::npos)
                count += 1;
            else
                count += std::stoll(piece.substr(dash + 1)) - std::stoll(piece.substr(0, dash)) + 1;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return count;
}

const char* levelTypes[] = {"cpu_core", "cpu_atom"};

}  // namespace

Settings hostSettings() {
    Settings settings;
    settings.activeProcessors = std::max<int64_t>(1, std::thread::hardware_concurrency());
    settings.integer = [](const std::string& name) -> std::optional<int64_t> {
        if (name == "hw.nperflevels") {
            std::ifstream probe("/sys/devices/cpu_core/cpus");
            return probe ? std::optional<int64_t>(2) : std::nullopt;
        }
        for (int level = 0; level < 2; ++level)
            if (name == "hw.perflevel" + std::to_string(level) + ".logicalcpu")
                return cpuListCount(std::string("/sys/devices/") + levelTypes[level] + "/cpus");
        return std::nullopt;
    };
    settings.text = [](const std::string& name) -> std::optional<std::string> {
        if (name == "hw.perflevel0.name") return "Performance";
        if (name == "hw.perflevel1.name") return "Efficiency";
        return std::nullopt;
    };
    return settings;
}

int64_t performanceCoreCount() { return performanceCoreCount(hostSettings()); }

int64_t performanceCoreCount(const Settings& settings) {
    int64_t fallback = std::max<int64_t>(1, settings.activeProcessors);
    auto levels = settings.integer("hw.nperflevels");
    if (!levels || *levels < 1) return fallback;
    int64_t sum = 0;
    for (int64_t level = 0; level < *levels; ++level) {
        std::string prefix = "hw.perflevel" + std::to_string(level);
        auto name = settings.text(prefix + ".name");
        if (name && *name == "Efficiency") continue;
        sum += settings.integer(prefix + ".logicalcpu").value_or(0);
    }
    return sum >= 1 && sum <= fallback ? sum : fallback;
}

}  // namespace InstallerResources
}  // namespace brisel
