#include "app/containers/ContainerCreation.h"

#include "app/containers/TextParts.h"

#include "app/containers/ContainerGallery.h"
#include "foundation/Pattern.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace brisel::ContainerCreation {

namespace {

std::string lastComponent(std::string_view text) {
    auto parts = nonEmptyPieces(text, '/');
    return parts.empty() ? std::string() : parts.back();
}

std::optional<int64_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string trimmed(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

}  // namespace

std::string reference(std::string_view reference, std::string_view tag) {
    if (reference.find('@') != std::string_view::npos) return std::string(reference);
    if (lastComponent(reference).find(':') != std::string::npos || tag.empty()) return std::string(reference);
    return std::string(reference) + ":" + std::string(tag);
}

std::string suggestedName(std::string_view text, const KnownName& known) {
    std::optional<std::string> knownName;
    if (known) {
        knownName = known(text);
    } else if (const auto* image = ContainerGallery::knownImage(text)) {
        knownName = image->containerName;
    }
    if (knownName) return *knownName;
    auto parts = nonEmptyPieces(text, '@');
    std::string name = parts.empty() ? std::string(text) : parts.front();
    if (size_t colon = name.rfind(':'); colon != std::string::npos && name.find('/', colon) == std::string::npos)
        name.erase(colon);
    std::string component = lastComponent(name);
    if (component.empty() || !isAlphanumeric(component.front()) || hasDisallowedCharacter(component)) return "container";
    return component;
}

std::string uniqueName(std::string_view text, const std::set<std::string>& taken, const KnownName& known) {
    const std::string name = suggestedName(text, known);
    if (!taken.contains(name)) return name;
    for (int64_t number = 2;; ++number) {
        std::string candidate = name + "-" + std::to_string(number);
        if (!taken.contains(candidate)) return candidate;
    }
}

bool hasDisallowedCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return !isAlphanumeric(c) && c != '_' && c != '.' && c != '-'; });
}

std::optional<std::pair<int64_t, bool>> parsePortKey(std::string_view text) {
    std::vector<std::string> parts;
    size_t slash = text.find('/');
    for (std::string_view part : {text.substr(0, slash), slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1)})
        if (!part.empty()) parts.emplace_back(part);
    if (parts.empty()) return std::nullopt;
    auto port = decimal(parts[0]);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    if (parts.size() == 1) return std::pair(*port, false);
    std::string protocol = parts[1];
    for (char& c : protocol)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (protocol == "tcp") return std::pair(*port, false);
    if (protocol == "udp") return std::pair(*port, true);
    return std::nullopt;
}

std::vector<Port> choosePorts(const std::vector<std::string>& exposed, const std::vector<PortChoice>& choices,
                              const std::set<int64_t>& inUse, const std::function<bool(int64_t, bool)>& isFree) {
    std::map<std::string, std::optional<int64_t>> chosen;
    std::set<std::string> reserved;
    auto keyOf = [](int64_t port, bool udp) { return std::to_string(port) + (udp ? "/udp" : "/tcp"); };

    for (const PortChoice& row : choices) {
        if (row.containerPort < 1 || row.containerPort > 65535) continue;
        const std::string key = keyOf(row.containerPort, row.udp);
        if (chosen.contains(key)) continue;
        std::optional<int64_t> host = row.hostPort;
        if (host && (*host < 1 || *host > 65535 || inUse.contains(*host) || reserved.contains(keyOf(*host, row.udp))))
            host.reset();
        if (host) reserved.insert(keyOf(*host, row.udp));
        chosen[key] = host;
    }

    std::vector<std::pair<int64_t, bool>> ports;
    for (const std::string& text : exposed)
        if (auto port = parsePortKey(text)) ports.push_back(*port);
    std::stable_sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) {
        const bool highA = a.first >= 1024, highB = b.first >= 1024;
        if (highA != highB) return highA;
        return a.first < b.first;
    });
    for (const auto& [port, udp] : ports) {
        const std::string key = keyOf(port, udp);
        if (chosen.contains(key)) continue;
        const int64_t candidate = port < 1024 ? port + 8000 : port;
        std::optional<int64_t> host;
        if (candidate <= 65535 && !inUse.contains(candidate) && !reserved.contains(keyOf(candidate, udp)) &&
            isFree(candidate, udp)) {
            reserved.insert(keyOf(candidate, udp));
            host = candidate;
        }
        chosen[key] = host;
    }

    std::vector<Port> result;
    for (const auto& [key, host] : chosen) result.push_back({key, host});
    std::sort(result.begin(), result.end(), [](const Port& a, const Port& b) {
        auto pa = parsePortKey(a.key), pb = parsePortKey(b.key);
        return std::pair(pa->first, pa->second) < std::pair(pb->first, pb->second);
    });
    return result;
}

bool isPortFree(const std::string& host, int64_t port, bool udp) {
    const bool six = host.find(':') != std::string::npos;
    int fd = ::socket(six ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    bool isFree = false;
    if (six) {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(uint16_t(port));
        ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            isFree = udp || ::listen(fd, 1) == 0;
        else
            isFree = errno == EADDRNOTAVAIL;  // no such IPv6 address here: nothing can hold the port on it
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        isFree = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && (udp || ::listen(fd, 1) == 0);
    }
    ::close(fd);
    return isFree;
}

Body::Body(std::string image, const std::vector<Variable>& variables, const std::vector<Port>& ports) : image(std::move(image)) {
    for (const Variable& variable : variables) {
        std::string name = trimmed(variable.name);
        if (!name.empty()) env.push_back(name + "=" + variable.value);
    }
    for (const Port& port : ports) {
        if (std::find(exposedPorts.begin(), exposedPorts.end(), port.key) == exposedPorts.end()) exposedPorts.push_back(port.key);
        portBindings[port.key] = {Binding{"", port.hostPort ? std::to_string(*port.hostPort) : std::string()}};
    }
}

nlohmann::json Body::json() const {
    nlohmann::json exposed = nlohmann::json::object();
    for (const std::string& key : exposedPorts) exposed[key] = nlohmann::json::object();
    nlohmann::json bindings = nlohmann::json::object();
    for (const auto& [key, list] : portBindings) {
        nlohmann::json entries = nlohmann::json::array();
        for (const Binding& binding : list) entries.push_back({{"HostIp", binding.hostIP}, {"HostPort", binding.hostPort}});
        bindings[key] = entries;
    }
    return {{"Image", image},
            {"Env", env},
            {"ExposedPorts", exposed},
            {"HostConfig", {{"PortBindings", bindings}}},
            {"Tty", tty},
            {"OpenStdin", openStdin}};
}

std::optional<std::pair<int64_t, std::optional<std::string>>> portRefusal(std::string_view engineText) {
    static const Pattern denied(":(\\d+) failed: permission denied");
    static const Pattern allocated(":(\\d+)(?:-\\d+)? failed: port is already allocated(?: \\(([^)]*)\\))?");
    if (auto groups = denied.search(engineText))
        if (auto port = decimal(*(*groups)[1])) return std::pair(*port, std::optional<std::string>("Permission denied"));
    if (auto groups = allocated.search(engineText))
        if (auto port = decimal(*(*groups)[1]))
            return std::pair(*port, groups->size() > 2 ? (*groups)[2] : std::optional<std::string>());
    return std::nullopt;
}

std::string randomPassword() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (;;) {
        std::string password;
        while (password.size() < 20) {
            uint8_t byte = 0;
            if (::getrandom(&byte, 1, 0) != 1) continue;
            // 62 × 4 = 248: bytes from 248 on would favour the first characters.
            if (byte >= 248) continue;
            password += alphabet[byte % 62];
        }
        auto has = [&](auto test) { return std::any_of(password.begin(), password.end(), test); };
        if (has([](char c) { return c >= 'A' && c <= 'Z'; }) && has([](char c) { return c >= 'a' && c <= 'z'; }) &&
            has([](char c) { return c >= '0' && c <= '9'; }))
            return password;
    }
}

bool LayerCount::apply(const DockerProgressMessage& line) {
    if (line.aux && line.aux->downloadBytes) {
        totalBytes = *line.aux->downloadBytes;
        return false;
    }
    if (!line.id || line.id->empty()) return false;
    if (line.status == "Downloading" && line.progressDetail && line.progressDetail->current) {
        received[*line.id] = *line.progressDetail->current;
        return false;
    }
    if (line.status == "Already exists" || line.status == "Download complete" || line.status == "Pull complete")
        return done.insert(*line.id).second;
    return false;
}

std::optional<double> LayerCount::fraction() const {
    if (totalBytes <= 0) return std::nullopt;
    // The counts come from the engine's lines: a negative one counts as nothing and the sum stops at
    // the largest count instead of wrapping, so the fraction stays within 0…1.
    int64_t sum = 0;
    for (const auto& [layer, bytes] : received) {
        if (bytes <= 0) continue;
        sum = bytes > std::numeric_limits<int64_t>::max() - sum ? std::numeric_limits<int64_t>::max() : sum + bytes;
    }
    return std::min(1.0, double(sum) / double(totalBytes));
}

}  // namespace brisel::ContainerCreation
