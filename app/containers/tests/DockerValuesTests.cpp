#include "app/containers/DockerPorts.h"
#include "app/containers/DockerValues.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel {
namespace {

using nlohmann::json;

std::vector<std::string> labels(const std::vector<DockerPorts::PortLink>& links) {
    std::vector<std::string> out;
    for (const auto& link : links) out.push_back(link.label());
    return out;
}

TEST(DockerPorts, PublishedPortsBecomeOneLinkEach) {
    DockerContainerSummary summary = DockerContainerSummary::decode(json::parse(R"({"State": "running", "Ports": [
        {"IP": "0.0.0.0", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"},
        {"IP": "::", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"},
        {"PrivatePort": 22, "Type": "tcp"},
        {"IP": "0.0.0.0", "PrivatePort": 23, "PublicPort": 0, "Type": "tcp"},
        {"IP": "0.0.0.0", "PublicPort": 9000},
        {"IP": "127.0.0.1", "PrivatePort": 53, "PublicPort": 5353, "Type": "UDP"},
        {"IP": "::1", "PrivatePort": 53, "PublicPort": 5353, "Type": "tcp"},
        {"IP": "0.0.0.0", "PrivatePort": 443, "PublicPort": 8443, "Type": "tcp"},
        {"IP": "0.0.0.0", "PrivatePort": 8443, "PublicPort": 9443, "Type": "tcp"},
        {"IP": "0.0.0.0", "PrivatePort": 80, "PublicPort": 443, "Type": "tcp"},
        {"IP": "192.168.1.5", "PrivatePort": 80, "PublicPort": 7000, "Type": "tcp"},
        {"IP": "fe80::1", "PrivatePort": 80, "PublicPort": 7000, "Type": "tcp"},
        {"IP": "bad host", "PrivatePort": 80, "PublicPort": 7001, "Type": "tcp"}
    ]})"));
    auto links = DockerPorts::links(summary, std::nullopt);
    EXPECT_EQ(labels(links), (std::vector<std::string>{
                                 "localhost:443 \xE2\x86\x92 80", "localhost:5353 \xE2\x86\x92 53",
                                 "localhost:5353 \xE2\x86\x92 53/udp", "192.168.1.5:7000 \xE2\x86\x92 80",
                                 "[fe80::1]:7000 \xE2\x86\x92 80", "bad host:7001 \xE2\x86\x92 80",
                                 "localhost:8080 \xE2\x86\x92 80", "localhost:8443 \xE2\x86\x92 443",
                                 "localhost:9000 \xE2\x86\x92 9000", "localhost:9443 \xE2\x86\x92 8443"}));
    auto url = [&](int64_t publicPort, const std::string& type, const std::string& host = "localhost") {
        for (const auto& link : links)
            if (link.publicPort == publicPort && link.type == type && link.host == host) return link.url;
        return std::optional<std::string>("no such link");
    };
    EXPECT_EQ(url(8080, "tcp"), "http://localhost:8080");
    EXPECT_EQ(url(8443, "tcp"), "https://localhost:8443");
    EXPECT_EQ(url(9443, "tcp"), "https://localhost:9443");
    EXPECT_EQ(url(443, "tcp"), "http://localhost:443");
    EXPECT_EQ(url(5353, "udp"), std::nullopt);
    EXPECT_EQ(url(7000, "tcp", "fe80::1"), "http://[fe80::1]:7000");
    EXPECT_EQ(url(7001, "tcp", "bad host"), std::nullopt);  // not an address a URL can hold
}

TEST(DockerPorts, HostNetworkingListsExposedPortsWhileRunning) {
    DockerContainerSummary summary = DockerContainerSummary::decode(
        json::parse(R"({"State": "exited", "HostConfig": {"NetworkMode": "host"}})"));
    DockerContainerDetails details = DockerContainerDetails::decode(json::parse(R"({
        "State": {"Running": true}, "HostConfig": {"NetworkMode": "host"},
        "Config": {"ExposedPorts": {"80/tcp": {}, "53/udp": {}, "9000": {}, "8000-8010/tcp": {}, "0/tcp": {}}}})"));
    const std::vector<std::string> exposed = {"localhost:53 \xE2\x86\x92 53/udp", "localhost:80 \xE2\x86\x92 80",
                                              "localhost:9000 \xE2\x86\x92 9000"};
    EXPECT_EQ(labels(DockerPorts::links(summary, details)), exposed);
    EXPECT_TRUE(DockerPorts::links(summary, std::nullopt).empty());

    // Not running by the details' own flag, whatever the summary says; without the flag a paused
    // summary counts as running.
    DockerContainerDetails stopped = details;
    stopped.state->running = false;
    summary.state = "running";
    EXPECT_TRUE(DockerPorts::links(summary, stopped).empty());
    DockerContainerDetails noFlag = details;
    noFlag.state->running.reset();
    summary.state = "paused";
    EXPECT_EQ(labels(DockerPorts::links(summary, noFlag)), exposed);
    summary.state = "created";
    EXPECT_TRUE(DockerPorts::links(summary, noFlag).empty());
}

TEST(DockerValues, NamesTagsAndTitles) {
    const std::string id = "sha256:" + std::string(64, 'a');
    const struct {
        std::optional<std::vector<std::string>> names;
        std::optional<std::string> id;
        std::string shown;
    } containers[] = {
        {std::vector<std::string>{"/web"}, std::nullopt, "web"},
        {std::vector<std::string>{"//x"}, std::nullopt, "/x"},
        {std::vector<std::string>{"", "/db"}, std::nullopt, "db"},
        {std::vector<std::string>{"/"}, id, ""},
        {std::vector<std::string>{"plain"}, id, "plain"},
        {std::nullopt, id, "aaaaaaaaaaaa"},
        {std::vector<std::string>{}, std::string("abc"), "abc"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : containers) EXPECT_EQ(containerDisplayName(c.names, c.id), c.shown);

    using Tags = std::vector<std::string>;
    EXPECT_EQ(imageDisplayName(Tags{"<none>:<none>"}, id), "aaaaaaaaaaaa");
    EXPECT_EQ(imageTitle(Tags{"<none>:<none>"}, id), "aaaaaaaaaaaa");
    EXPECT_EQ(imageTitle(Tags{"web:1", "", "web:latest", "web:stable"}, id), "web:1 +2");
    EXPECT_EQ(imageTitle(Tags{"web:1"}, id), "web:1");
    EXPECT_EQ(displayTags(std::nullopt), Tags{});

    DockerContainerSummary summary = DockerContainerSummary::decode(json::parse(
        R"({"Labels": {"com.docker.compose.project": "site"}, "NetworkSettings": {"Networks": {"web": {}, "bridge": {}}}})"));
    EXPECT_EQ(composeProject(summary), "site");
    EXPECT_EQ(networkNames(summary), (Tags{"bridge", "web"}));
    summary.labels->at("com.docker.compose.project") = "";
    EXPECT_EQ(composeProject(summary), std::nullopt);
    EXPECT_EQ(networkNames(DockerContainerSummary{}), Tags{});

    EXPECT_EQ(dockerFiltersQuery({}), "{}");
    EXPECT_EQ(dockerFiltersQuery({{"type", {"container", "image"}}, {"a/b", {}}}),
              R"({"a/b":[],"type":["container","image"]})");

    EXPECT_TRUE(isEngineHexID(std::string(64, 'a')));
    EXPECT_TRUE(isEngineHexID(std::string(32, 'F') + std::string(32, '0')));
    EXPECT_FALSE(isEngineHexID(std::string(63, 'a')));
    EXPECT_FALSE(isEngineHexID(std::string(65, 'a')));
    EXPECT_FALSE(isEngineHexID(std::string(63, 'a') + "g"));
    EXPECT_FALSE(isEngineHexID(id));
    EXPECT_FALSE(isEngineHexID(""));
}

TEST(DockerValues, LogTextWithoutTerminalControls) {
    const struct {
        std::string given;
        std::string plain;
    } cases[] = {
        {"\x1B[31mred\x1B[0m", "red"},
        {"\x1B]0;title\x07word", "word"},
        {"\x1B]0;title\x1B\\word", "word"},
        {"tabs\tand\r\nlines", "tabs\tand\r\nlines"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"end\x1B", "end"},
        {"bell\x07 and del\x7F", "bell and del"},
        {"c1 \xC2\x9B" "1;2m csi", "c1  csi"},
        {"\xC2\x9D" "osc\xC2\x9C" "after", "after"},
        {"\x1B(Bcharset", "charset"},
        {"\x1B" "7saved", "saved"},
        {"\x1BPdevice\x1B\\x", "x"},
        {"cut \x1B[12", "cut "},
    };
    for (const auto& c : cases) EXPECT_EQ(plainLogText(c.given), c.plain) << c.given;
    EXPECT_FALSE(hasTerminalControls(""));
    EXPECT_FALSE(hasTerminalControls("tab\there\r\n"));
    EXPECT_TRUE(hasTerminalControls("\xC2\x85"));
}

}  // namespace
}  // namespace brisel
