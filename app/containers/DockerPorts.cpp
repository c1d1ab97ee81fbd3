#include "app/containers/DockerPorts.h"

#include "app/containers/DockerValues.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace brisel::DockerPorts {

namespace {

std::string shownHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The addresses the engine reports come from its own answer; a link is offered only when the host
// reads as a name or an address, so that nothing else ends up in a URL the user opens.
bool isURLHost(const std::string& host) {
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '%' || c == '_';
    });
}

std::optional<int64_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string PortLink::label() const {
    std::string text = shownHost(host) + ":" + std::to_string(publicPort) + " \xE2\x86\x92 " + std::to_string(privatePort);
    if (type != "tcp") text += "/" + type;
    return text;
}

void addLink(const std::optional<std::string>& address, int64_t publicPort, int64_t privatePort,
             const std::optional<std::string>& type, std::vector<PortLink>& links) {
    std::string kind = type.value_or("tcp");
    for (char& c : kind)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    std::string host = address.value_or("");
    if (host.empty() || host == "0.0.0.0" || host == "::" || host == "127.0.0.1" || host == "::1") host = "localhost";
    for (const PortLink& link : links)
        if (link.host == host && link.publicPort == publicPort && link.type == kind) return;
    std::optional<std::string> url;
    if (kind == "tcp" && isURLHost(host)) {
        const char* scheme = privatePort == 443 || privatePort == 8443 ? "https" : "http";
        url = std::string(scheme) + "://" + shownHost(host) + ":" + std::to_string(publicPort);
    }
    links.push_back({host, publicPort, privatePort, kind, url});
}

void sortPortLinks(std::vector<PortLink>& links) {
    std::sort(links.begin(), links.end(), [](const PortLink& a, const PortLink& b) {
        return std::tie(a.publicPort, a.type, a.host) < std::tie(b.publicPort, b.type, b.host);
    });
}

std::vector<PortLink> links(const DockerContainerSummary& summary, const std::optional<DockerContainerDetails>& details) {
    std::vector<PortLink> result;
    if (summary.ports) {
        for (const auto& port : *summary.ports) {
            if (!port.publicPort || *port.publicPort < 1) continue;
            addLink(port.ip, *port.publicPort, port.privatePort.value_or(*port.publicPort), port.type, result);
        }
    }
    std::optional<std::string> networkMode;
    if (details && details->hostConfig && details->hostConfig->networkMode)
        networkMode = details->hostConfig->networkMode;
    else if (summary.hostConfig)
        networkMode = summary.hostConfig->networkMode;
    bool running = summary.state == "running" || summary.state == "paused";
    if (details && details->state && details->state->running) running = *details->state->running;

    if (networkMode == "host" && running && details && details->config) {
        for (const std::string& key : exposedPortKeys(*details->config)) {
            std::vector<std::string_view> pieces;
            std::string_view rest(key);
            while (!rest.empty()) {
                size_t slash = rest.find('/');
                std::string_view piece = rest.substr(0, slash);
                if (!piece.empty()) pieces.push_back(piece);
                rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            }
            if (pieces.empty()) continue;
            auto port = decimal(pieces[0]);
            if (!port || *port < 1) continue;
            addLink(std::nullopt, *port, *port, pieces.size() > 1 ? std::string(pieces[1]) : std::string("tcp"), result);
        }
    }
    sortPortLinks(result);
    return result;
}

}  // namespace brisel::DockerPorts
