#include "app/containers/ContainerCreation.h"
#include "app/containers/tests/TestWaiting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

namespace brisel {
namespace {

using namespace ContainerCreation;

TEST(ContainerCreation, ReferencesAndNames) {
    EXPECT_EQ(reference("nginx", "1.27"), "nginx:1.27");
    EXPECT_EQ(reference("nginx:latest", "1.27"), "nginx:latest");
    EXPECT_EQ(reference("nginx", ""), "nginx");
    EXPECT_EQ(reference("nginx@sha256:abc", "1"), "nginx@sha256:abc");
    EXPECT_EQ(reference("localhost:5000/app", "2"), "localhost:5000/app:2");

    EXPECT_EQ(suggestedName("library/nginx:1.27"), "nginx");
    EXPECT_EQ(suggestedName("localhost:5000/app"), "app");
    EXPECT_EQ(suggestedName("team/_app"), "container");
    EXPECT_EQ(suggestedName("team/app+x"), "container");
    EXPECT_EQ(suggestedName("app@sha256:abc"), "app");
    KnownName known = [](std::string_view reference) -> std::optional<std::string> {
        if (reference == "mcr.microsoft.com/mssql/server") return "mssql";
        return std::nullopt;
    };
    EXPECT_EQ(suggestedName("mcr.microsoft.com/mssql/server", known), "mssql");
    EXPECT_EQ(uniqueName("nginx", {"nginx", "nginx-2"}), "nginx-3");
    EXPECT_EQ(uniqueName("nginx", {"nginx-2"}), "nginx");
    EXPECT_TRUE(hasDisallowedCharacter("a b"));
    EXPECT_TRUE(hasDisallowedCharacter("caf\xC3\xA9"));
    EXPECT_FALSE(hasDisallowedCharacter("A_b.c-9"));
}

TEST(ContainerCreation, PortKeys) {
    using Key = std::optional<std::pair<int64_t, bool>>;
    EXPECT_EQ(parsePortKey("80"), Key(std::pair(80, false)));
    EXPECT_EQ(parsePortKey("80/UDP"), Key(std::pair(80, true)));
    EXPECT_EQ(parsePortKey("/80"), Key(std::pair(80, false)));
    for (const char* bad : {"80/sctp", "0/tcp", "70000", "", "/", "x/tcp", "80/tcp/x"}) EXPECT_EQ(parsePortKey(bad), Key()) << bad;
}

std::string shown(const std::vector<Port>& ports) {
    std::string out;
    for (const Port& port : ports) out += port.key + "=" + (port.hostPort ? std::to_string(*port.hostPort) : "-") + " ";
    return out;
}

TEST(ContainerCreation, ChoosingThisComputersPorts) {
    auto allFree = [](int64_t, bool) { return true; };
    EXPECT_EQ(shown(choosePorts({"80/tcp", "8080/tcp"}, {}, {}, allFree)), "80/tcp=- 8080/tcp=8080 ");
    EXPECT_EQ(shown(choosePorts({"53/udp", "53/tcp"}, {}, {}, allFree)), "53/tcp=8053 53/udp=8053 ");
    EXPECT_EQ(shown(choosePorts({"5432/tcp"}, {{5432, false, 5432}}, {5432}, allFree)), "5432/tcp=- ");
    EXPECT_EQ(shown(choosePorts({"443/TCP"}, {{0, false, 1}, {9000, false, 9001}, {9000, false, 9002}}, {}, allFree)),
              "443/tcp=8443 9000/tcp=9001 ");
    // A port the test calls taken, and a candidate past the last port.
    EXPECT_EQ(shown(choosePorts({"80", "65000/udp", "bogus"}, {}, {},
                                [](int64_t port, bool) { return port != 8080; })),
              "80/tcp=- 65000/udp=65000 ");
    EXPECT_EQ(shown(choosePorts({}, {{22, false, 70000}}, {}, allFree)), "22/tcp=- ");
}

TEST(ContainerCreation, APortHeldHereIsNotFree) {
    auto [fd, port] = testing::loopbackListener();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(isPortFree("127.0.0.1", port, false));
    ::close(fd);
    EXPECT_TRUE(isPortFree("127.0.0.1", port, false));
    EXPECT_TRUE(isPortFree("127.0.0.1", port, true));
    // An IPv6 address this computer doesn't have holds nothing.
    EXPECT_TRUE(isPortFree("2001:db8::1", port, false));
}

TEST(ContainerCreation, TheCreateBody) {
    Body body("nginx:1.27", {{" TZ\t", "Europe/Berlin"}, {"  ", "lost"}, {"EMPTY", ""}}, {{"80/tcp", std::nullopt}, {"53/udp", 8053}});
    EXPECT_EQ(body.json(), nlohmann::json::parse(R"({
        "Image": "nginx:1.27", "Env": ["TZ=Europe/Berlin", "EMPTY="],
        "ExposedPorts": {"80/tcp": {}, "53/udp": {}},
        "HostConfig": {"PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": ""}], "53/udp": [{"HostIp": "", "HostPort": "8053"}]}},
        "Tty": true, "OpenStdin": true})"));
}

TEST(ContainerCreation, PortRefusals) {
    using Refusal = std::optional<std::pair<int64_t, std::optional<std::string>>>;
    EXPECT_EQ(portRefusal("driver failed programming external connectivity: Bind for 0.0.0.0:8080 failed: port is already allocated"),
              Refusal(std::pair(8080, std::nullopt)));
    EXPECT_EQ(portRefusal("Bind for 0.0.0.0:8080 failed: port is already allocated (web)"),
              Refusal(std::pair(8080, std::string("web"))));
    EXPECT_EQ(portRefusal("listen tcp4 0.0.0.0:80-81 failed: port is already allocated"), Refusal(std::pair(80, std::nullopt)));
    EXPECT_EQ(portRefusal("listen tcp 0.0.0.0:80 failed: permission denied"),
              Refusal(std::pair(80, std::string("Permission denied"))));
    EXPECT_EQ(portRefusal("No such image"), Refusal());
}

DockerProgressMessage line(const char* json) { return DockerProgressMessage::decode(nlohmann::json::parse(json)); }

TEST(ContainerCreation, CountingLayersStaysWithinTheWhole) {
    LayerCount count;
    EXPECT_FALSE(count.apply(line(R"({"status": "Downloading", "id": "a", "progressDetail": {"current": 10}})")));
    EXPECT_EQ(count.fraction(), std::nullopt);
    EXPECT_FALSE(count.apply(line(R"({"aux": {"BriselDownloadBytes": 40}})")));
    EXPECT_EQ(count.fraction(), 0.25);
    EXPECT_TRUE(count.apply(line(R"({"status": "Pull complete", "id": "a"})")));
    EXPECT_FALSE(count.apply(line(R"({"status": "Pull complete", "id": "a"})")));
    EXPECT_FALSE(count.apply(line(R"({"status": "Pull complete"})")));
    EXPECT_TRUE(count.apply(line(R"({"status": "Already exists", "id": "b"})")));
    EXPECT_FALSE(count.apply(line(R"({"status": "Extracting", "id": "c"})")));

    // The engine's counts are outside input: negatives count as nothing, a huge sum stops at the whole.
    count.apply(line(R"({"status": "Downloading", "id": "b", "progressDetail": {"current": -1000}})"));
    EXPECT_EQ(count.fraction(), 0.25);
    count.apply(line(R"({"status": "Downloading", "id": "c", "progressDetail": {"current": 9223372036854775807}})"));
    count.apply(line(R"({"status": "Downloading", "id": "d", "progressDetail": {"current": 9223372036854775807}})"));
    EXPECT_EQ(count.fraction(), 1.0);
    count.apply(line(R"({"aux": {"BriselDownloadBytes": -5}})"));
    EXPECT_EQ(count.fraction(), std::nullopt);
}

TEST(ContainerCreation, MadeUpPasswords) {
    for (int i = 0; i < 200; ++i) {
        const std::string password = randomPassword();
        ASSERT_EQ(password.size(), 20u);
        EXPECT_FALSE(hasDisallowedCharacter(password));
        EXPECT_EQ(password.find_first_of("_.-"), std::string::npos);
        EXPECT_NE(password.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
        EXPECT_NE(password.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
        EXPECT_NE(password.find_first_of("0123456789"), std::string::npos);
    }
    EXPECT_NE(randomPassword(), randomPassword());
}

}  // namespace
}  // namespace brisel
