#pragma once
// The road from the gallery's form to POST /containers/create: the reference with its tag, a unique
// container name, the ports of this computer chosen for the image's ports, the request body, the
// engine's port refusals, layers counted while the image is pulled, and made-up passwords.
#include "app/containers/DockerEngineRecords.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::ContainerCreation {

struct Variable {
    std::string name;
    std::string value;
    bool operator==(const Variable&) const = default;
};

struct PortChoice {
    int64_t containerPort = 0;
    bool udp = false;
    std::optional<int64_t> hostPort;  // what the user typed; none leaves it to us
    auto operator<=>(const PortChoice&) const = default;
};

struct Port {
    std::string key;                  // "80/tcp"
    std::optional<int64_t> hostPort;  // none: the engine picks a free one
    bool operator==(const Port&) const = default;
};

struct Request {
    std::string reference;
    std::optional<std::string> tag;
    std::optional<std::string> name;
    std::vector<Variable> environment;
    std::vector<PortChoice> ports;
    bool operator==(const Request&) const = default;
};

// The create request's body; every key is always written.
struct Body {
    struct Binding {
        std::string hostIP;
        std::string hostPort;  // decimal, or empty
        bool operator==(const Binding&) const = default;
    };
    std::string image;
    std::vector<std::string> env;
    std::vector<std::string> exposedPorts;
    std::map<std::string, std::vector<Binding>> portBindings;
    bool tty = true;
    bool openStdin = true;
    bool operator==(const Body&) const = default;

    Body(std::string image, const std::vector<Variable>& variables, const std::vector<Port>& ports);
    nlohmann::json json() const;
};

// The known images' container name for a reference, when the table names one (the gallery's table
// when none is given).
using KnownName = std::function<std::optional<std::string>(std::string_view reference)>;

std::string reference(std::string_view reference, std::string_view tag);
std::string suggestedName(std::string_view reference, const KnownName& known = {});
std::string uniqueName(std::string_view reference, const std::set<std::string>& taken, const KnownName& known = {});
// Anything but ASCII letters, digits, "_", "." and "-".
bool hasDisallowedCharacter(std::string_view text);
// "80", "80/tcp", "53/UDP": the port and whether it is UDP.
std::optional<std::pair<int64_t, bool>> parsePortKey(std::string_view text);
std::vector<Port> choosePorts(const std::vector<std::string>& exposed, const std::vector<PortChoice>& choices,
                              const std::set<int64_t>& inUse, const std::function<bool(int64_t port, bool udp)>& isFree);
// Whether a port of this computer can be bound on `host` ("127.0.0.1", "::1") right now.
bool isPortFree(const std::string& host, int64_t port, bool udp);
// The port (and the holder the engine names) of "…:8080 failed: port is already allocated (web)".
std::optional<std::pair<int64_t, std::optional<std::string>>> portRefusal(std::string_view engineText);
// 20 characters of letters and digits with at least one of each kind, from the secure generator.
std::string randomPassword();

// The layers of one pull: finished ones, bytes received and the total the engine announced.
struct LayerCount {
    std::set<std::string> done;
    std::map<std::string, int64_t> received;
    int64_t totalBytes = 0;

    bool operator==(const LayerCount&) const = default;
    // True when the line finished a layer not finished before.
    bool apply(const DockerProgressMessage& line);
    // Bytes received over the total, within 0…1; none before the total is announced.
    std::optional<double> fraction() const;
};

}  // namespace brisel::ContainerCreation
