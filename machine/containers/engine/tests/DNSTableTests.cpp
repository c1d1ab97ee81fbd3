// The resolver's table in the container VM and the host port rules.
#include "machine/containers/engine/DNSTable.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brisel::containers {
namespace {

ContainerEndpoint on(const std::string& networkID, const std::string& networkName, const char* address, bool internal = false) {
    ContainerEndpoint endpoint;
    endpoint.networkID = networkID;
    endpoint.networkName = networkName;
    endpoint.address = *IPv4::parse(address);
    endpoint.isInternal = internal;
    return endpoint;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DNSTable, PeersAliasesLinksAndUpstreams) {
    std::string web(64, 'a'), db(64, 'b'), odd(64, 'c'), gone(64, 'd');
    std::vector<DNSTable::Member> members = {
        {web, "web", "webhost", {on("n1", "Front", "172.18.0.2")}, {}, {{"Front", {"/db:/web/store"}}}, {"8.8.8.8", "dns.example", "1.1.1.1"}},
        {db, "db", "dbhost", {on("n1", "Front", "172.18.0.3")}, {{"Front", {"Data"}}}, {}, {}},
        {odd, "bad\tname", "host name", {on("n2", "back", "10.0.0.2", true)}, {}, {}, {}},
        {gone, "ghost", "ghost", {on("n9", "removed", "10.9.0.2")}, {}, {}, {}},
    };
    auto lines = linesOf(DNSTable::text(members, {"n1", "n2"}, {*Subnet::parse("172.18.0.0/16"), *Subnet::parse("10.0.0.0/24")},
                                        *IPv4::parse("192.168.64.1")));
    EXPECT_EQ(lines[0], "subnet 172.18.0.0/16");
    EXPECT_EQ(lines[1], "subnet 10.0.0.0/24");
    for (const char* line : {"a %w db 172.18.0.3", "a %w db.front 172.18.0.3", "a %w bbbbbbbbbbbb 172.18.0.3", "a %w data 172.18.0.3",
                             "a %w data.front 172.18.0.3", "a %w dbhost 172.18.0.3", "ptr %w 172.18.0.3 db.Front", "a %w web 172.18.0.2",
                             "a %w store 172.18.0.3", "a %w host.docker.internal 192.168.64.1", "a %w gateway.docker.internal 192.168.64.1",
                             "up %w 8.8.8.8 1.1.1.1", "a %b web 172.18.0.2", "internal %o", "a %o cccccccccccc 10.0.0.2",
                             "a %o host.docker.internal 192.168.64.1"}) {
        std::string expected = line;
        for (auto [marker, id] : {std::pair{"%w", web}, std::pair{"%b", db}, std::pair{"%o", odd}})
            if (auto at = expected.find(marker); at != std::string::npos) expected.replace(at, 2, id);
        EXPECT_TRUE(has(lines, expected)) << expected;
    }
    // Names with blanks or control characters stay out; a container whose networks are gone gets nothing.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
        EXPECT_EQ(line.find("host name"), std::string::npos) << line;
        EXPECT_EQ(line.find(gone), std::string::npos) << line;
    }
    EXPECT_FALSE(has(lines, "internal " + web));
    // Each line once per member.
    std::set<std::string> unique(lines.begin(), lines.end());
    EXPECT_EQ(unique.size(), lines.size());
}

TEST(DNSTable, PortRules) {
    auto rules = DNSTable::portRules({{"8080/tcp", {8080, 8080}}, {"53/udp", {53}}, {"80/tcp", {1236, 9000}}, {"x/tcp", {1}}, {"7", {7000}}});
    EXPECT_EQ(rules, (std::vector<DNSTable::PortRule>{{"udp", 53, 53}, {"tcp", 7000, 7}, {"tcp", 9000, 80}, {"tcp", 8080, 8080}}));
    EXPECT_EQ(DNSTable::hostPortRules(rules),
              (std::vector<std::string>{"-A BRISEL-HOST -p tcp -m tcp --dport 7000 -j REDIRECT --to-ports 7000",
                                        "-A BRISEL-HOST -p tcp -m tcp --dport 8080 -j REDIRECT --to-ports 8080",
                                        "-A BRISEL-HOST -p tcp -m tcp --dport 9000 -j REDIRECT --to-ports 9000"}));
}

}  // namespace
}  // namespace brisel::containers
