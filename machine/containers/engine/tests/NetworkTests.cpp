#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/engine/tests/EngineHarness.h"

#include "machine/containers/api/ContainerError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel::containers {
namespace {

using testing::EngineProcess;
using testing::run;
using testing::ScratchFolder;

std::vector<Subnet> subnets(std::initializer_list<const char*> texts) {
    std::vector<Subnet> out;
    for (const char* text : texts) out.push_back(*Subnet::parse(text));
    return out;
}

TEST(DockerNetwork, AddressPlans) {
    auto vm = *Subnet::parse("192.168.64.0/24");
    const struct {
        const char* name;
        nlohmann::json body;
        std::vector<Subnet> taken;
        std::string subnet, gateway;  // empty subnet: refused with `error`
        std::string error;
    } cases[] = {
        {"first pool", {{"Driver", "bridge"}}, subnets({"172.17.0.0/16"}), "172.18.0.0/16", "172.18.0.1", ""},
        {"pools of 192.168 when 172 is full", {}, [] {
             std::vector<Subnet> all;
             for (int i = 17; i <= 31; ++i) all.push_back(*Subnet::parse("172." + std::to_string(i) + ".0.0/16"));
             return all;
         }(),
         "192.168.0.0/20", "192.168.0.1", ""},
        {"given subnet", {{"IPAM", {{"Config", {{{"Subnet", "10.0.0.5/24"}}}}}}}, {}, "10.0.0.0/24", "10.0.0.1", ""},
        {"given gateway", {{"IPAM", {{"Config", {{{"Subnet", "10.0.0.0/24"}, {"Gateway", "10.0.0.254"}}}}}}}, {}, "10.0.0.0/24", "10.0.0.254", ""},
        {"IPv6 entry skipped", {{"IPAM", {{"Config", {{{"Subnet", "fd00::/64"}}, {{"Subnet", "10.1.0.0/16"}}}}}}}, {}, "10.1.0.0/16", "10.1.0.1", ""},
        {"gateway alone ignored", {{"IPAM", {{"Config", {{{"Gateway", "10.9.9.9"}}}}}}}, {}, "172.17.0.0/16", "172.17.0.1", ""},
        {"prefix 31", {{"IPAM", {{"Config", {{{"Subnet", "10.0.0.0/31"}}}}}}}, {}, "", "", "invalid subnet 10.0.0.0/31: use a.b.c.d/n, n from 1 to 30"},
        {"overlap", {{"IPAM", {{"Config", {{{"Subnet", "172.17.5.0/24"}}}}}}}, subnets({"172.17.0.0/16"}), "", "",
         "invalid pool request: Pool overlaps with other one on this address space (172.17.0.0/16)"},
        {"gateway outside", {{"IPAM", {{"Config", {{{"Subnet", "10.0.0.0/24"}, {"Gateway", "10.0.1.1"}}}}}}}, {}, "", "",
         "no matching subnet for gateway 10.0.1.1"},
        {"range outside", {{"IPAM", {{"Config", {{{"Subnet", "10.0.0.0/24"}, {"IPRange", "10.0.0.0/16"}}}}}}}, {}, "", "",
         "invalid ip range 10.0.0.0/16: it must be inside the subnet 10.0.0.0/24"},
        {"the VM's network", {{"IPAM", {{"Config", {{{"Subnet", "192.168.64.0/24"}}}}}}}, {}, "", "",
         "invalid pool request: 192.168.64.0/24 overlaps 192.168.64.0/24, the container VM's own network: choose another subnet"},
        {"the VM's network on macvlan", {{"Driver", "macvlan"}, {"IPAM", {{"Config", {{{"Subnet", "192.168.64.0/24"}}}}}}}, {},
         "192.168.64.0/24", "192.168.64.1", ""},
        {"wider subnet with its gateway outside the VM's", {{"IPAM", {{"Config", {{{"Subnet", "192.168.0.0/16"}}}}}}}, {},
         "192.168.0.0/16", "192.168.0.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto network = DockerNetwork::fromRequest("n", c.body);
        try {
            assignSubnet(network, c.taken, {vm}, vm);
            EXPECT_EQ(network.subnet->description(), c.subnet);
            EXPECT_EQ(network.gateway->description(), c.gateway);
        } catch (const ContainerError& error) {
            EXPECT_EQ(c.subnet, "");
            EXPECT_EQ(error.message(), c.error);
        }
    }
    // A reserved network of this machine's is skipped.
    auto network = DockerNetwork::fromRequest("n", {});
    assignSubnet(network, {}, subnets({"172.17.3.0/24", "172.18.0.0/16"}), std::nullopt);
    EXPECT_EQ(network.subnet->description(), "172.19.0.0/16");
}

TEST(DockerNetwork, BridgeLineAndViews) {
    auto network = DockerNetwork::fromRequest("front", {{"Options", {{"com.docker.network.driver.mtu", "+100000"}}}});
    network.id = "0123456789ab" + std::string(52, 'c');
    network.subnet = Subnet::parse("172.18.0.0/16");
    network.gateway = IPv4::parse("172.18.0.1");
    EXPECT_EQ(network.bridgeLine(), "bridge br-0123456789ab 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 1 9000");
    network.options = nlohmann::json::object();
    EXPECT_EQ(network.mtu(), 1500);
    auto bridge = DockerNetwork::predefined()[0];
    auto document = bridge.document();
    EXPECT_EQ(document["IPAM"]["Config"], nlohmann::json::parse(R"([{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"}])"));
    EXPECT_EQ(DockerNetwork::predefined()[1].document()["IPAM"]["Config"], nlohmann::json::array());
    EXPECT_TRUE(bridge.matches({{"type", {"builtin"}}}));
    EXPECT_FALSE(bridge.matches({{"type", {"builtin", "custom"}}}));
    EXPECT_FALSE(bridge.matches({{"name", {}}}));
    auto stored = DockerNetwork::fromRecord(network.storedRecord());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->subnet, network.subnet);
}

TEST(Networks, ThroughTheDockerClient) {
    ScratchFolder scratch("networks");
    std::string id;
    {
        EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        EXPECT_EQ(run(engine.docker("network ls --format '{{.Name}} {{.Driver}}'")).output, "bridge bridge\nhost host\nnone null\n");
        auto made = run(engine.docker("network create --subnet 10.77.0.5/24 --label team=x front"));
        EXPECT_EQ(made.status, 0) << made.output;
        id = made.output.substr(0, 64);
        EXPECT_EQ(run(engine.docker("network inspect --format '{{range .IPAM.Config}}{{.Subnet}}{{end}}' front")).output, "10.77.0.5/24\n");
        auto duplicate = run(engine.docker("network create front"));
        EXPECT_NE(duplicate.output.find("network with name front already exists"), std::string::npos) << duplicate.output;
        auto overlap = run(engine.docker("network create --subnet 10.77.0.0/16 back"));
        EXPECT_NE(overlap.output.find("Pool overlaps with other one on this address space (10.77.0.0/24)"), std::string::npos)
            << overlap.output;
        auto predefined = run(engine.docker("network rm bridge"));
        EXPECT_NE(predefined.output.find("bridge is a pre-defined network and cannot be removed"), std::string::npos) << predefined.output;
        EXPECT_EQ(run(engine.docker("network ls -q --filter type=custom --no-trunc")).output, id + "\n");
        EXPECT_EQ(run(engine.docker("network inspect --format '{{.Name}}' " + id.substr(0, 3))).output, "front\n");
        auto missing = run(engine.docker("network inspect nothing"));
        EXPECT_NE(missing.output.find("network nothing not found"), std::string::npos) << missing.output;
        EXPECT_EQ(run(engine.docker("network create spare")).status, 0);
    }
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    EXPECT_EQ(run(engine.docker("network inspect --format '{{.Id}}' front")).output, id + "\n");
    auto pruned = run(engine.docker("network prune -f --filter label=team=x"));
    EXPECT_NE(pruned.output.find("front"), std::string::npos) << pruned.output;
    EXPECT_EQ(run(engine.docker("network ls -q --filter type=custom --format '{{.Name}}'")).output, "spare\n");
    EXPECT_EQ(run(engine.docker("network rm spare")).output, "spare\n");
}

}  // namespace
}  // namespace brisel::containers
