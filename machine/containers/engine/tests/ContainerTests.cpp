// Container records, their documents and the create, list, rename, remove and prune routes: in the
// engine object, and through the docker client against an engine process.
#include "machine/containers/engine/DockerContainer.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/CreateOptions.h"
#include "machine/containers/engine/DockerEngine.h"
#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/engine/SharedFolders.h"
#include "machine/containers/engine/tests/EngineHarness.h"
#include "machine/containers/images/DockerImage.h"
#include "machine/containers/images/ImageName.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <sys/resource.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::EngineProcess;
using testing::run;
using testing::ScratchFolder;

const std::string imageID = "sha256:" + std::string(64, 'a');
const std::string foreignImageID = "sha256:" + std::string(64, 'b');

// An image record as the store keeps it: an entrypoint, a command, a declared volume, an exposed
// port and a label; a second image of the other architecture.
void writeImages(const fs::path& root) {
    fs::create_directories(root);
    auto record = [](const std::string& id, const std::string& tag, const std::string& architecture) {
        json config = {{"Entrypoint", {"/entry.sh"}},
                       {"Cmd", {"run"}},
                       {"Env", {"PATH=/bin", "A=1"}},
                       {"WorkingDir", "/srv"},
                       {"Volumes", {{"/data", json::object()}}},
                       {"ExposedPorts", {{"80/tcp", json::object()}}},
                       {"Labels", {{"from", "image"}, {"shared", "image"}}}};
        return json{{"Id", id},
                    {"RepoTags", {tag}},
                    {"RepoDigests", json::array()},
                    {"Created", "2026-01-01T00:00:00Z"},
                    {"Architecture", architecture},
                    {"Os", "linux"},
                    {"Size", 1000},
                    {"Document", {{"architecture", architecture}, {"os", "linux"}, {"config", config}}},
                    {"Layers", json::array()}};
    };
    std::string other = hostArchitecture() == "arm64" ? "amd64" : "arm64";
    writeFileAtomically(root / "images.json",
                        json::array({record(imageID, "web:1", hostArchitecture()), record(foreignImageID, "other:1", other)}).dump(),
                        0644);
}

struct ContainerRecordTest : ::testing::Test {
    ScratchFolder scratch{"container-record"};
    std::unique_ptr<DockerEngine> engine;
    void SetUp() override {
        writeImages(scratch.path);
        engine = std::make_unique<DockerEngine>(ContainerPaths{scratch.path}, DockerEngine::Overrides{});
    }
    std::shared_ptr<DockerContainer> make(json body) {
        return std::make_shared<DockerContainer>(*engine, std::string(64, 'c'), "web", "web:1", imageID, std::move(body));
    }
};

TEST(ContainerTexts, HumanDuration) {
    auto now = std::chrono::system_clock::now();
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{-30, "Less than a second"}, {0.5, "Less than a second"}, {1, "1 second"},       {59.9, "59 seconds"},
                 {60, "About a minute"},      {119, "About a minute"},     {120, "2 minutes"},      {3599, "59 minutes"},
                 {3600, "About an hour"},     {7200, "2 hours"},           {86399, "23 hours"},     {86400, "1 days"},
                 {400 * 86400.0, "400 days"}};
    for (const auto& c : cases) {
        auto since = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(c.seconds));
        EXPECT_EQ(DockerContainer::humanDuration(since, now), c.text) << c.seconds;
    }
}

TEST(ContainerTexts, StreamFrame) {
    EXPECT_EQ(streamFrame("", 1), std::string("\x01\0\0\0\0\0\0\0", 8));
    auto frame = streamFrame(std::string(300, 'x'), 2);
    EXPECT_EQ(frame.substr(0, 8), std::string("\x02\0\0\0\0\0\x01\x2c", 8));
    EXPECT_EQ(frame.size(), 308u);
}

TEST(CreateOptions, MACAddresses) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {{"", true},
                 {"02:42:ac:11:00:02", true},
                 {"02:42:AC:11:00:02", true},
                 {"01:00:5e:00:00:01", false},  // a group address
                 {"03:00:00:00:00:01", false},
                 {"2:42:ac:11:0:2", false},
                 {"02-42-ac-11-00-02", false},
                 {"02:42:ac:11:00", false},
                 {"02:42:ac:11:00:02:03", false},
                 {"02:42:ac:11:00:zz", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(CreateOptions::isValidMACAddress(c.text), c.valid) << c.text;
        if (!c.valid) {
            try {
                CreateOptions::validateMACAddress(c.text);
                ADD_FAILURE() << c.text;
            } catch (const ContainerError& error) {
                EXPECT_EQ(error.status(), 400);
                EXPECT_EQ(error.message(), std::string("invalid MAC address: ") + c.text);
            }
        }
    }
}

TEST(CreateOptions, NamesAndHostConfigurations) {
    for (const char* name : {"web", "a", "Web_1.2-x", "9"}) EXPECT_TRUE(CreateOptions::isValidName(name)) << name;
    for (const char* name : {"", "-web", ".web", "_web", "we b", "web/x", "caf\xC3\xA9"}) EXPECT_FALSE(CreateOptions::isValidName(name)) << name;
    EXPECT_NE(CreateOptions::randomContainerName().find('_'), std::string::npos);

    ScratchFolder scratch("host-config");
    const struct {
        json host;
        const char* message;  // empty: accepted
    } cases[] = {
        {{{"LogConfig", {{"Type", "journald"}}}}, ""},
        {{{"LogConfig", {{"Type", ""}}}}, ""},
        {{{"LogConfig", {{"Type", "loki"}}}}, "logger: no log driver named 'loki' is registered"},
        {{{"Runtime", "crun"}}, ""},
        {{{"Runtime", "runsc"}}, "unknown or invalid runtime name: runsc"},
        {{{"Binds", {"data"}}}, "invalid bind or volume: 'data'"},
        {{{"Binds", {"data:/var/lib/data"}}}, ""},
        {{{"Binds", {"/var/run/docker.sock:/var/run/docker.sock"}}}, ""},
        {{{"Binds", {"/etc:/x"}}},
         "Mounts denied: the path /etc isn't shared with Brisel's container VM. Containers can use folders in your home folder, "
         "/tmp and your temporary folder: move the files to one of them, or bind a folder there."},
        {{{"Mounts", {{{"Type", "bind"}, {"Source", "./data"}, {"Target", "/x"}}}}},
         "invalid mount config for type \"bind\": field Source must not be empty"},
        {{{"Mounts", {{{"Type", "volume"}, {"Source", "./data"}, {"Target", "/x"}}}}}, ""},
        {{{"Mounts", {{{"Type", "bind"}, {"Source", (scratch.path / "missing").string()}, {"Target", "/x"}}}}},
         "invalid mount config for type \"bind\": bind source path does not exist: "},
    };
    for (const auto& c : cases) {
        try {
            CreateOptions::validateHostConfig(c.host, {});
            EXPECT_STREQ(c.message, "") << c.host.dump();
        } catch (const ContainerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_TRUE(std::string(c.message).size() > 0 && error.message().starts_with(c.message))
                << c.host.dump() << ": " << error.message();
        }
    }
    // A bind from "Binds" of a missing folder in a shared folder is made; the engine's own socket is
    // never checked as a folder.
    fs::path made = scratch.path / "made" / "here";
    CreateOptions::validateHostConfig({{"Binds", {made.string() + ":/x"}}}, {});
    EXPECT_TRUE(fs::is_directory(made));
    CreateOptions::validateHostConfig({{"Binds", {"/etc/engine.sock:/x"}}},
                                      [](const std::string& path) { return path == "/etc/engine.sock"; });
}

TEST(SharedFolders, InsideOnlyAtAFolderBoundary) {
    std::vector<fs::path> folders = {"/tmp"};
    EXPECT_TRUE(SharedFolders::sharedPath("/tmp", folders).second);
    EXPECT_TRUE(SharedFolders::sharedPath("/tmp/a/b", folders).second);
    EXPECT_FALSE(SharedFolders::sharedPath("/tmpfoo", folders).second);
    EXPECT_FALSE(SharedFolders::sharedPath("/tmp/../etc", folders).second);
}

TEST_F(ContainerRecordTest, ProcessArguments) {
    json image = {{"Entrypoint", {"/entry.sh"}}, {"Cmd", {"run"}}};
    const struct {
        json config;
        json host;
        std::vector<std::string> arguments;
    } cases[] = {
        {json::object(), json::object(), {"/entry.sh", "run"}},
        {{{"Cmd", {"debug"}}}, json::object(), {"/entry.sh", "debug"}},
        {{{"Entrypoint", {"sh", "-c"}}}, json::object(), {"sh", "-c"}},  // the image's command isn't appended
        {{{"Entrypoint", {""}}, {"Cmd", {"x"}}}, json::object(), {"x"}},
        {{{"Entrypoint", {""}}}, json::object(), {}},  // a given entrypoint keeps the image's command out
        {{{"Entrypoint", json::array()}, {"Cmd", "ls -l"}}, json::object(), {"ls -l"}},
        {json::object(), {{"Init", true}}, {"/sbin/docker-init", "--", "/entry.sh", "run"}},
    };
    for (const auto& c : cases) {
        json body = c.config;
        body["HostConfig"] = c.host;
        EXPECT_EQ(make(body)->processArguments(image), c.arguments) << c.config.dump();
    }
}

TEST_F(ContainerRecordTest, EnvironmentWorkingDirectoryAndConsole) {
    auto container = make({{"Env", {"PATH=/usr/bin", "B=2", "A=3"}}});
    EXPECT_EQ(container->processEnvironment({{"Env", {"A=1", "PATH=/bin"}}}, {}),
              (std::vector<std::string>{"A=3", "HOSTNAME=cccccccccccc", "PATH=/usr/bin", "B=2"}));
    EXPECT_EQ(make(json::object())->processEnvironment(json::object(), {"TERM=xterm"}),
              (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        "HOSTNAME=cccccccccccc", "TERM=xterm"}));
    EXPECT_EQ(make({{"Hostname", "box"}})->hostname(), "box");
    EXPECT_EQ(make(json::object())->workingDirectory({{"WorkingDir", "/srv"}}), "/srv");
    EXPECT_EQ(make(json::object())->workingDirectory(json::object()), "/");
    const struct {
        json size;
        std::pair<int, int> expected;
    } sizes[] = {{{30, 100}, {30, 100}}, {{0, 80}, {24, 80}}, {{1, 2, 3}, {24, 80}}, {{"a", "b"}, {24, 80}}, {nullptr, {24, 80}}};
    for (const auto& c : sizes) EXPECT_EQ(make({{"HostConfig", {{"ConsoleSize", c.size}}}})->consoleSize(), c.expected) << c.size;
}

TEST_F(ContainerRecordTest, NetworksFromTheCreateBody) {
    const struct {
        json body;
        std::map<std::string, std::vector<std::string>> networks;
    } cases[] = {
        {json::object(), {{"bridge", {}}}},
        {{{"HostConfig", {{"NetworkMode", "default"}}}}, {{"bridge", {}}}},
        {{{"NetworkingConfig", {{"EndpointsConfig", {{"default", {{"Aliases", {"a"}}}}}}}}}, {{"bridge", {"a"}}}},
        {{{"HostConfig", {{"NetworkMode", "none"}}}, {"NetworkingConfig", {{"EndpointsConfig", {{"mine", json::object()}}}}}},
         {{"none", {}}}},
        {{{"HostConfig", {{"NetworkMode", "host"}}}}, {{"host", {}}}},
        {{{"HostConfig", {{"NetworkMode", "container:" + std::string(64, 'd')}}},
          {"NetworkingConfig", {{"EndpointsConfig", {{"mine", {{"Aliases", {"x"}}}}}}}}},
         {{"mine", {"x"}}}},
    };
    for (const auto& c : cases) {
        auto container = make(c.body);
        EXPECT_EQ(container->networks(), c.networks) << c.body.dump();
        EXPECT_FALSE(container->config().contains("HostConfig"));
        EXPECT_FALSE(container->config().contains("NetworkingConfig"));
    }
}

TEST_F(ContainerRecordTest, MountsAndAnonymousVolumes) {
    fs::path folder = scratch.path / "share";
    fs::create_directories(folder);
    auto container = make({{"Volumes", {{"/cache", json::object()}, {"/data", json::object()}}},
                           {"HostConfig",
                            {{"Binds", {"vol:/a:ro", folder.string() + ":/b", "onlypath", "/x:/c:extra:rw"}},
                             {"Mounts",
                              {{{"Type", "volume"}, {"Target", "/m0"}},
                               {{"Type", "volume"}, {"Target", "/m1"}},
                               {{"Type", "bind"}, {"Source", "/elsewhere"}, {"Target", "/a"}},
                               {{"Type", "image"}, {"Source", "gone:1"}, {"Target", "/img"}},
                               {{"Type", "tmpfs"}, {"Target", "/t"}, {"TmpfsOptions", {{"SizeBytes", 4096}}}}}},
                             {"Tmpfs", {{"/run", "rw,size=64k"}}}}}});
    container->assignAnonymousVolumes();
    auto mounts = container->makeMounts();
    std::map<std::string, DockerContainer::Mount> byTarget;
    for (const auto& mount : mounts) byTarget[mount.target] = mount;
    ASSERT_EQ(byTarget.size(), mounts.size());  // one mount per target
    EXPECT_EQ(byTarget["/a"].kind, "volume");   // Binds win over Mounts
    EXPECT_TRUE(byTarget["/a"].readOnly);
    EXPECT_EQ(byTarget["/b"].kind, "bind");
    EXPECT_EQ(byTarget["/b"].source, fs::canonical(folder).string());
    EXPECT_EQ(byTarget["/c"].source, "/x");  // four parts: the first two, the last as options
    EXPECT_FALSE(byTarget["/c"].readOnly);
    EXPECT_FALSE(byTarget.count("/img"));  // an image that is gone
    EXPECT_EQ(byTarget["/t"].options, (std::vector<std::string>{"nosuid", "nodev", "mode=1777", "size=4096"}));
    EXPECT_EQ(byTarget["/run"].options, (std::vector<std::string>{"nosuid", "nodev", "tmpcopyup", "size=64k"}));
    // Anonymous names: declared volumes of the container and the image (once), and volume mounts
    // without a source by position; the same names on every call.
    for (const char* target : {"/m0", "/m1", "/cache", "/data"}) {
        ASSERT_TRUE(byTarget[target].name) << target;
        EXPECT_EQ(byTarget[target].name->size(), 64u) << target;
    }
    EXPECT_NE(byTarget["/m0"].name, byTarget["/m1"].name);
    auto again = container->makeMounts();
    for (const auto& mount : again) EXPECT_EQ(mount.name, byTarget[mount.target].name) << mount.target;
    std::set<std::string> anonymous;
    for (const auto& use : container->volumeUses())
        if (use.anonymous) anonymous.insert(use.name);
    EXPECT_EQ(anonymous.size(), 4u);
    auto entry = byTarget["/a"].inspectEntry();
    EXPECT_EQ(entry, json({{"Type", "volume"}, {"Source", "/data/volumes/vol/_data"}, {"Destination", "/a"}, {"Mode", "ro"},
                           {"RW", false}, {"Propagation", ""}, {"Name", "vol"}, {"Driver", "local"}}));
    EXPECT_EQ(byTarget["/b"].inspectEntry()["Source"], folder.string());
    EXPECT_EQ(byTarget["/b"].inspectEntry()["Propagation"], "rprivate");
}

TEST_F(ContainerRecordTest, PortRequests) {
    json image = {{"ExposedPorts", {{"53/udp", json::object()}, {"80/tcp", json::object()}}}};
    auto container = make({{"HostConfig",
                            {{"PortBindings",
                              {{"80/tcp", {{{"HostPort", " 8000-8000 "}, {"HostIp", "0.0.0.0"}}, {{"HostPort", "8010-8000"}}}},
                               {"81/tcp", nullptr},
                               {"82/tcp", {{{"HostPort", "0-9"}}}},
                               {"83/tcp", {{{"HostPort", "70000"}}}}}},
                             {"PublishAllPorts", true}}}});
    std::vector<std::string> described;
    for (const auto& request : container->portRequests(image))
        described.push_back(request.key + " " + request.hostIP.value_or("-") + " " + std::to_string(request.low) + "-" +
                            std::to_string(request.high));
    EXPECT_EQ(described, (std::vector<std::string>{"80/tcp 0.0.0.0 8000-8000", "80/tcp - 8010-8010", "81/tcp - 0-0",
                                                   "82/tcp - 0-0", "83/tcp - 0-0", "53/udp - 0-0"}));
    const struct {
        const char* key;
        std::optional<std::pair<int, bool>> parsed;
    } keys[] = {{"80/tcp", std::pair{80, false}}, {"53/udp", std::pair{53, true}}, {"80", std::pair{80, false}},
                {"80/sctp", std::nullopt},        {"/tcp", std::nullopt},          {"x/tcp", std::nullopt}};
    for (const auto& c : keys) EXPECT_EQ(DockerContainer::parsePortKey(c.key), c.parsed) << c.key;
    using Forward = std::tuple<std::string, int, int>;
    EXPECT_EQ(DockerContainer::hostAliasForwards("80/tcp", {{"", 9000}, {"", 1236}, {"1.2.3.4", 8080}}),
              (std::vector<Forward>{{"tcp", 8080, 80}, {"tcp", 9000, 80}}));
    EXPECT_EQ(DockerContainer::hostAliasForwards("53/udp", {{"", 1236}}), (std::vector<Forward>{{"udp", 1236, 53}}));
}

TEST_F(ContainerRecordTest, Capabilities) {
    const struct {
        json host;
        std::vector<std::string> expected;
    } cases[] = {
        {json::object(),
         {"CAP_AUDIT_WRITE", "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_MKNOD",
          "CAP_NET_BIND_SERVICE", "CAP_NET_RAW", "CAP_SETFCAP", "CAP_SETGID", "CAP_SETPCAP", "CAP_SETUID", "CAP_SYS_CHROOT"}},
        {{{"CapDrop", {"ALL"}}, {"CapAdd", {"NET_ADMIN"}}}, {}},
        {{{"CapDrop", {"all", "chown"}}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(make({{"HostConfig", c.host}})->capabilities(), c.expected) << c.host.dump();
    auto allButChown = make({{"HostConfig", {{"CapAdd", {"ALL"}}, {"CapDrop", {"cap_chown"}}}}})->capabilities();
    EXPECT_EQ(allButChown.size(), 40u);
    EXPECT_EQ(std::count(allButChown.begin(), allButChown.end(), "CAP_CHOWN"), 0);
    auto added = make({{"HostConfig", {{"CapAdd", {"sys_admin"}}}}})->capabilities();
    EXPECT_EQ(std::count(added.begin(), added.end(), "CAP_SYS_ADMIN"), 1);
    EXPECT_EQ(make({{"HostConfig", {{"Privileged", true}, {"CapDrop", {"ALL"}}}}})->capabilities().size(), 41u);
}

TEST_F(ContainerRecordTest, RuntimeConfiguration) {
    DockerContainer::NetworkPlan own{DockerContainer::NetworkPlan::Mode::own, "cccccccccccc-1f", nullptr};
    std::vector<std::tuple<std::vector<std::string>, bool, std::vector<std::string>>> seccompCalls;
    auto seccomp = [&](const std::vector<std::string>& options, bool privileged, const std::vector<std::string>& caps) {
        seccompCalls.emplace_back(options, privileged, caps);
        return privileged ? std::nullopt : std::optional<json>(json{{"defaultAction", "SCMP_ACT_ERRNO"}});
    };
    auto spec = [&](json body, const DockerContainer::NetworkPlan& plan) {
        return make(std::move(body))->makeRuntimeSpec({{"Cmd", {"sh"}}}, {1000, 1000, {27}}, {{"/data", "/resolved/data"}}, plan, {},
                                                      seccomp, {});
    };
    auto find = [](const json& mounts, const std::string& destination) {
        for (const auto& mount : mounts)
            if (mount["destination"] == destination) return mount;
        return json();
    };
    auto plain = spec({{"Tty", true}}, own);
    EXPECT_EQ(plain["process"]["terminal"], false);
    EXPECT_EQ(plain["process"]["env"][2], "TERM=xterm");
    EXPECT_EQ(plain["process"]["user"], json({{"uid", 1000}, {"gid", 1000}, {"additionalGids", {27}}}));
    EXPECT_EQ(plain["process"]["noNewPrivileges"], false);
    rlimit limit = {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    uint64_t nofile = limit.rlim_max == RLIM_INFINITY ? 1048576 : std::min<uint64_t>(1048576, limit.rlim_max);
    EXPECT_EQ(plain["process"]["rlimits"], json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", nofile}, {"soft", nofile}}}));
    EXPECT_EQ(plain["linux"]["resources"], json({{"devices", {{{"allow", false}, {"access", "rwm"}}}}}));
    EXPECT_EQ(find(plain["mounts"], "/dev/shm")["options"].back(), "size=67108864");
    EXPECT_EQ(find(plain["mounts"], "/sys")["options"].back(), "ro");
    EXPECT_EQ(find(plain["mounts"], "/etc/hosts")["source"], "/data/containers/" + std::string(64, 'c') + "/hosts");
    EXPECT_EQ(find(plain["mounts"], "/data")["source"], "/resolved/data");  // the image's volume, as resolved
    EXPECT_EQ(plain["linux"]["namespaces"].back(), json({{"type", "network"}, {"path", "/run/netns/cccccccccccc-1f"}}));
    EXPECT_EQ(plain["linux"]["sysctl"]["net.ipv4.ip_unprivileged_port_start"], "0");
    EXPECT_EQ(plain["linux"]["seccomp"]["defaultAction"], "SCMP_ACT_ERRNO");
    EXPECT_EQ(plain["linux"]["maskedPaths"].size(), 10u);
    EXPECT_EQ(plain["annotations"]["org.brisel.container"], std::string(64, 'c'));

    auto limited = spec({{"HostConfig",
                          {{"NanoCpus", 1500000000}, {"CpuQuota", 5}, {"CpuShares", 512}, {"Memory", 1 << 20}, {"PidsLimit", 9},
                           {"ShmSize", 4096}, {"Ulimits", {{{"Name", "nofile"}, {"Hard", 10}, {"Soft", 5}}}},
                           {"SecurityOpt", {"no-new-privileges"}}, {"ReadonlyRootfs", true}}}},
                        own);
    EXPECT_EQ(limited["linux"]["resources"]["cpu"], json({{"shares", 512}, {"quota", 150000}, {"period", 100000}}));
    EXPECT_EQ(limited["linux"]["resources"]["memory"]["limit"], 1 << 20);
    EXPECT_EQ(limited["linux"]["resources"]["pids"]["limit"], 9);
    EXPECT_EQ(limited["process"]["rlimits"], json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", 10}, {"soft", 5}}}));
    EXPECT_EQ(find(limited["mounts"], "/dev/shm")["options"].back(), "size=4096");
    EXPECT_EQ(limited["process"]["noNewPrivileges"], true);
    EXPECT_EQ(limited["root"]["readonly"], true);
    EXPECT_FALSE(spec({{"HostConfig", {{"SecurityOpt", {"no-new-privileges:true"}}}}}, own)["process"]["noNewPrivileges"]);

    seccompCalls.clear();
    auto privileged = spec({{"HostConfig", {{"Privileged", true}}}}, {DockerContainer::NetworkPlan::Mode::host, {}, nullptr});
    EXPECT_EQ(privileged["linux"]["resources"]["devices"][0]["allow"], true);
    EXPECT_EQ(privileged["linux"]["maskedPaths"], json::array());
    EXPECT_EQ(find(privileged["mounts"], "/sys/fs/cgroup")["options"].back(), "rw");
    EXPECT_FALSE(privileged["linux"].contains("seccomp"));
    ASSERT_EQ(seccompCalls.size(), 1u);
    EXPECT_TRUE(std::get<1>(seccompCalls[0]));
    EXPECT_EQ(std::get<2>(seccompCalls[0]).size(), 41u);
    // On the VM's own network: no namespace of its own and no kernel parameters for one.
    EXPECT_EQ(privileged["linux"]["namespaces"].size(), 5u);
    EXPECT_FALSE(privileged["linux"].contains("sysctl"));

    // Parents before children, whatever the order asked for.
    auto nested = spec({{"HostConfig", {{"Tmpfs", {{"/srv/cache", ""}, {"/srv", "ro"}}}}}}, own);
    std::vector<std::string> order;
    for (const auto& mount : nested["mounts"]) order.push_back(mount["destination"]);
    auto outer = std::find(order.begin(), order.end(), "/srv");
    auto inner = std::find(order.begin(), order.end(), "/srv/cache");
    ASSERT_NE(outer, order.end());
    EXPECT_LT(outer, inner);
}

TEST_F(ContainerRecordTest, NamespaceSharing) {
    json namespaces = {{{"type", "pid"}}, {{"type", "ipc"}}};
    auto container = make(json::object());
    container->applyNamespaceMode("pid", "host", namespaces, {});
    EXPECT_EQ(namespaces, json({{{"type", "ipc"}}}));
    container->applyNamespaceMode("ipc", "container:/nobody", namespaces, [](const DockerContainer&) { return 42; });
    EXPECT_EQ(namespaces, json({{{"type", "ipc"}}}));  // nobody of that name: its own namespace
    container->applyNamespaceMode("ipc", std::nullopt, namespaces, {});
    EXPECT_EQ(namespaces, json({{{"type", "ipc"}}}));
}

TEST_F(ContainerRecordTest, Endpoints) {
    DockerNetwork network;
    network.id = std::string(64, '9');
    network.name = "front";
    network.isPredefined = true;  // no lookup in the engine's table
    network.subnet = Subnet::parse("172.18.0.0/16");
    network.gateway = IPv4::parse("172.18.0.1");
    auto container = make({{"MacAddress", "02:AA:00:00:00:01"}});
    auto plain = container->makeEndpoint(network, json::object(), 2, false);
    EXPECT_EQ(plain.address.description(), "172.18.0.2");
    EXPECT_EQ(plain.mac, "02:42:ac:12:00:02");
    EXPECT_EQ(plain.interface, "eth2");
    EXPECT_EQ(plain.bridge, "br-999999999999");
    EXPECT_EQ(plain.hostVeth.size(), 15u);
    auto first = container->makeEndpoint(network, {{"IPAMConfig", {{"IPv4Address", "172.18.0.5"}}},
                                                   {"DriverOpts", {{"com.docker.network.endpoint.ifname", "lan0"}}}, {"GwPriority", 3}},
                                         0, true);
    EXPECT_EQ(first.address.description(), "172.18.0.5");
    EXPECT_EQ(first.mac, "02:aa:00:00:00:01");  // the configuration's, lower-cased
    EXPECT_EQ(first.interface, "lan0");
    EXPECT_EQ(first.gatewayPriority, 3);
    try {
        container->makeEndpoint(network, {{"IPAMConfig", {{"IPv4Address", "10.1.2"}}}}, 0, false);
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message(), "invalid endpoint settings: invalid IPv4 address: 10.1.2");
    }
    DockerNetwork host = network;
    host.subnet.reset();
    EXPECT_THROW(container->makeEndpoint(host, json::object(), 0, false), ContainerError);
    EXPECT_EQ(DockerContainer::networkOrder("zeta", {"zeta", "bridge", "alpha"}), (std::vector<std::string>{"zeta", "alpha", "bridge"}));
    EXPECT_FALSE(container->reachableAddress());  // not running: no endpoints
    EXPECT_EQ(make({{"HostConfig", {{"NetworkMode", "host"}}}})->reachableAddress(), "127.0.0.1");
}

TEST_F(ContainerRecordTest, NameFiles) {
    IPv4 gateway = *IPv4::parse("192.168.64.1");
    ContainerEndpoint endpoint;
    endpoint.networkName = "bridge";
    endpoint.address = *IPv4::parse("172.18.0.2");
    const std::string fixed = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\nfe00::\tip6-localnet\n"
                              "ff00::\tip6-mcastprefix\nff02::1\tip6-allnodes\nff02::2\tip6-allrouters\n";
    const std::string host = "192.168.64.1\thost.docker.internal gateway.docker.internal\n";
    EXPECT_EQ(make({{"Hostname", "web"}, {"Domainname", "corp"}})->hostsText({endpoint}, true, gateway),
              fixed + host + "172.18.0.2\tweb.corp web\n");
    EXPECT_EQ(make({{"Hostname", "a.b"}})->hostsText({}, true, gateway), fixed + host + "127.0.0.1\ta.b a\n");
    EXPECT_EQ(make({{"Hostname", ".x"}})->hostsText({endpoint, endpoint}, true, gateway),
              fixed + host + "172.18.0.2\t.x\n172.18.0.2\t.x\n");
    auto extra = make({{"Hostname", "h"},
                       {"HostConfig", {{"ExtraHosts", {"db:10.0.0.5", "up:host-gateway", "v6:::1", "nocolon", "empty:", 7}}}}});
    EXPECT_EQ(extra->hostsText({}, true, gateway),
              fixed + "10.0.0.5\tdb\n192.168.64.1\tup\n::1\tv6\n" + host + "127.0.0.1\th\n");

    // A link to a container that doesn't run fails a start and is skipped by a refresh.
    auto linked = make({{"HostConfig", {{"Links", {"/db:/web/db"}}}}});
    try {
        linked->hostsText({endpoint}, true, gateway);
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.status(), 409);
        EXPECT_EQ(error.message(), "Cannot link to a non running container: /db AS /web/db");
    }
    EXPECT_TRUE(linked->legacyLinks({endpoint}, false).empty());
    EXPECT_TRUE(linked->legacyLinks({}, true).empty());  // not on the default bridge: no links at all
    EXPECT_TRUE(linked->legacyLinkEnvironment({endpoint}).empty());  // a link that can't be made: no variables

    const char* wait = "for i in $(seq 100); do [ -e /run/brisel/net.ready ] && break; sleep 0.05; done; ";
    EXPECT_EQ(make(json::object())->resolvConfScript(true),
              std::string(wait) + "{ echo 'nameserver 127.0.0.11'; grep -m1 '^search ' /etc/resolv.conf 2>/dev/null || true; "
                                  "echo 'options ndots:0'; } > $d/resolv.conf");
    EXPECT_EQ(make({{"HostConfig", {{"Dns", {"1.1.1.1", "it's"}}, {"DnsSearch", {"corp"}}}}})->resolvConfScript(false),
              "{ printf 'nameserver %s\\n' '1.1.1.1' 'it'\\''s'; echo 'search corp'; true; } > $d/resolv.conf");
    EXPECT_EQ(make({{"HostConfig", {{"DnsSearch", {"a", "b"}}, {"DnsOptions", {"ndots:2"}}}}})->resolvConfScript(true),
              "{ echo 'nameserver 127.0.0.11'; echo 'search a b'; echo 'options ndots:2'; } > $d/resolv.conf");
    EXPECT_EQ(make({{"HostConfig", {{"DnsSearch", {"a"}}}}})->resolvConfScript(false),
              std::string(wait) + "{ grep '^nameserver' /etc/resolv.conf 2>/dev/null || echo 'nameserver 192.168.64.1'; "
                                  "echo 'search a'; true; } > $d/resolv.conf");
}

TEST_F(ContainerRecordTest, RestoredRecords) {
    auto base = [](const char* state) {
        json record = {{"Id", std::string(64, 'e')}, {"Name", "db"}, {"Image", "web:1"}, {"ImageID", imageID},
                       {"Created", "2026-01-02T03:04:05.000Z"}, {"ExitCode", 3}};
        if (state) record["State"] = state;
        return record;
    };
    const struct {
        json record;
        DockerContainer::State state;
        int exitCode;
    } cases[] = {
        {base("running"), DockerContainer::State::exited, 255},
        {base("paused"), DockerContainer::State::exited, 255},
        {base("restarting"), DockerContainer::State::exited, 3},
        {base("sleeping"), DockerContainer::State::exited, 3},
        {base(nullptr), DockerContainer::State::exited, 3},
        {base("created"), DockerContainer::State::created, 3},
    };
    for (const auto& c : cases) {
        auto container = DockerContainer::restore(c.record, *engine);
        ASSERT_TRUE(container) << c.record.dump();
        auto snapshot = container->stateSnapshot();
        EXPECT_EQ(snapshot.state, c.state) << c.record.dump();
        EXPECT_EQ(snapshot.exitCode, c.exitCode) << c.record.dump();
        EXPECT_FALSE(snapshot.finishedAt);
    }
    for (const char* key : {"Id", "Name", "Image", "ImageID"}) {
        json record = base("created");
        record[key] = 7;
        EXPECT_FALSE(DockerContainer::restore(record, *engine)) << key;
    }
    json odd = base("created");
    odd["Networks"] = {{"bridge", {1}}};
    odd.erase("Created");
    auto before = std::chrono::system_clock::now();
    auto restored = DockerContainer::restore(odd, *engine);
    EXPECT_TRUE(restored->networks().empty());
    EXPECT_GE(restored->created(), before);
    // A never-started container's entry has no start or finish time, and reads back the same.
    auto entry = make({{"Labels", {{"a", "b"}}}})->stateEntry();
    EXPECT_FALSE(entry.contains("StartedAt"));
    EXPECT_FALSE(entry.contains("FinishedAt"));
    EXPECT_EQ(DockerContainer::restore(entry, *engine)->stateEntry(), entry);
}

TEST_F(ContainerRecordTest, DocumentsOfAFreshContainer) {
    auto container = make({{"Cmd", {"serve"}}, {"Labels", {{"shared", "container"}}}});
    auto item = container->listItem();
    EXPECT_EQ(item["Command"], "/entry.sh serve");
    EXPECT_EQ(item["Status"], "Created");
    EXPECT_EQ(item["Ports"], json::array());  // exposed ports show only while it runs
    EXPECT_EQ(item["Labels"], json({{"shared", "container"}}));
    EXPECT_EQ(item["HostConfig"]["NetworkMode"], "bridge");
    auto document = container->inspectDocument();
    EXPECT_EQ(document["State"]["Status"], "created");
    EXPECT_EQ(document["State"]["StartedAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(document["Path"], "/entry.sh");
    EXPECT_EQ(document["Args"], json({"serve"}));
    EXPECT_TRUE(document["ExecIDs"].is_null());
    EXPECT_EQ(document["Config"]["Labels"], json({{"from", "image"}, {"shared", "container"}}));
    EXPECT_EQ(document["Config"]["WorkingDir"], "/srv");
    EXPECT_EQ(document["Config"]["Hostname"], std::string(12, 'c'));
    EXPECT_EQ(document["NetworkSettings"]["Ports"], json::object());
    EXPECT_EQ(document["HostConfig"]["LogConfig"], json({{"Type", "json-file"}, {"Config", json::object()}}));
    EXPECT_EQ(document["HostConfig"]["RestartPolicy"]["Name"], "no");
    EXPECT_TRUE(document["NetworkSettings"]["Networks"]["bridge"]["Aliases"].is_null());
    EXPECT_EQ(container->eventAttributes(),
              (std::map<std::string, std::string>{{"from", "image"}, {"shared", "container"}, {"image", "web:1"}, {"name", "web"}}));

    // Without its image: no command, no image-derived configuration, but the defaults.
    auto orphan = std::make_shared<DockerContainer>(*engine, std::string(64, 'f'), "lost", "gone:1",
                                                    "sha256:" + std::string(64, '0'), json::object());
    EXPECT_EQ(orphan->listItem()["Command"], "");
    auto lost = orphan->inspectDocument();
    EXPECT_EQ(lost["Path"], "");
    EXPECT_EQ(lost["Args"], json::array());
    EXPECT_EQ(lost["Config"]["Tty"], false);
    EXPECT_EQ(lost["Config"]["Image"], "gone:1");
    EXPECT_FALSE(lost["Config"].contains("Env"));
}

TEST_F(ContainerRecordTest, ListFilters) {
    auto container = make({{"Labels", {{"env", "dev"}}}});
    const struct {
        std::map<std::string, std::vector<std::string>> filters;
        bool matches;
    } cases[] = {
        {{}, true},
        {{{"id", {"ccc"}}}, true},
        {{{"id", {"ddd"}}}, false},
        {{{"name", {"/we"}}}, true},
        {{{"name", {"^eb"}}}, false},
        {{{"name", {"["}}}, false},  // not a regular expression: matches no name
        {{{"status", {"exited", "created"}}}, true},
        {{{"exited", {"0"}}}, false},  // only exited containers
        {{{"ancestor", {"web:1"}}}, true},
        {{{"ancestor", {"other:1"}}}, false},
        {{{"network", {"bridge"}}}, true},
        {{{"volume", {"/data"}}}, true},
        {{{"label", {"env=dev"}}}, true},
        {{{"label", {"from=image"}}}, true},
        {{{"label", {"env=prod"}}}, false},
        {{{"health", {"none"}}}, true},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& [key, values] : c.filters) text += key + "=" + (values.empty() ? "" : values.front()) + " ";
        EXPECT_EQ(container->matches(c.filters), c.matches) << text;
    }
}

// The docker client against an engine process with two images in its store.
struct ContainerClientTest : ::testing::Test {
    ScratchFolder scratch{"containers"};
    fs::path root = scratch.path / "root";
    void SetUp() override {
        if (run("command -v docker").status != 0) GTEST_SKIP() << "the docker client isn't installed (scripts/setup)";
        writeImages(root);
    }
};

TEST_F(ContainerClientTest, CreateListInspectRenameAndRemove) {
    std::string id;
    {
        EngineProcess engine(root, scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        auto created = run(engine.docker("create --name /db -l team=a -e X=1 web:1 serve"));
        ASSERT_EQ(created.status, 0) << created.output;
        id = created.output.substr(0, 64);
        EXPECT_EQ(run(engine.docker("ps -q")).output, "");
        EXPECT_EQ(run(engine.docker("ps -a --format '{{.Names}} {{.Status}} {{.Command}}'")).output,
                  "db Created \"/entry.sh serve\"\n");
        EXPECT_EQ(run(engine.docker("inspect --format '{{.Name}} {{.State.Status}} {{.Config.Hostname}} {{.Image}}' db")).output,
                  "/db created " + id.substr(0, 12) + " " + imageID + "\n");
        EXPECT_EQ(run(engine.docker("inspect --format '{{.Id}}' /db")).output, id + "\n");
        EXPECT_EQ(run(engine.docker("inspect --format '{{.Id}}' " + id.substr(0, 3))).output, id + "\n");

        const struct {
            const char* arguments;
            const char* message;
        } refusals[] = {
            {"create --name db web:1", "Conflict. The container name \"/db\" is already in use by container \""},
            {"create --name -db web:1", "Invalid container name (-db), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed"},
            // The client would pull after a 404: --pull never keeps it to the engine's answer.
            {"create --pull never nothing:1", "No such image: nothing:1"},
            {"create --network container:db --hostname x web:1", "conflicting options: hostname and the network mode"},
            {"create --network container:db -p 80:80 --hostname x web:1",
             "conflicting options: port publishing and the container type network mode"},
            {"create --pull never --network container:nope web:1", "No such container: nope"},
            {"create --pull never --network mynet web:1", "network mynet not found"},
            {"create --mac-address 03:00:00:00:00:01 web:1", "invalid MAC address: 03:00:00:00:00:01"},
            {"create --ip 172.17.0.9 web:1", "user specified IP address is supported on user defined networks only"},
            {"create --pull never --platform linux/riscv64 web:1", "was found but its platform"},
            {"create -v /etc:/x web:1", "isn't shared with Brisel's container VM"},
            {"create --log-driver loki web:1", "logger: no log driver named 'loki' is registered"},
        };
        for (const auto& refusal : refusals) {
            auto result = run(engine.docker(refusal.arguments));
            EXPECT_NE(result.status, 0) << refusal.arguments;
            EXPECT_NE(result.output.find(refusal.message), std::string::npos) << refusal.arguments << ": " << result.output;
        }
        EXPECT_EQ(run(engine.docker("ps -aq")).output.size(), 13u);  // still only db

        // The image of the other architecture gets a warning unless a platform was asked for.
        auto foreign = run(engine.docker("create other:1"));
        EXPECT_EQ(foreign.status, 0) << foreign.output;
        EXPECT_NE(foreign.output.find("does not match the detected host platform"), std::string::npos) << foreign.output;
        ASSERT_GE(foreign.output.size(), 65u);
        EXPECT_EQ(run(engine.docker("rm -v " + foreign.output.substr(foreign.output.size() - 65, 64))).status, 0);
        // The client refuses aliases on the default network itself; the engine does too.
        auto alias = run("curl -s --unix-socket " + engine.socket().string() +
                         " -H 'Content-Type: application/json' -d '{\"Image\": \"web:1\", \"NetworkingConfig\": "
                         "{\"EndpointsConfig\": {\"bridge\": {\"Aliases\": [\"x\"]}}}, \"HostConfig\": {}}' "
                         "http://engine/containers/create");
        EXPECT_EQ(alias.output, "{\"message\":\"network-scoped alias is supported only for containers in user defined networks\"}\n");
        // Sharing db's network records db's full id.
        auto shared = run(engine.docker("create --name side --network container:db web:1"));
        ASSERT_EQ(shared.status, 0) << shared.output;
        EXPECT_EQ(run(engine.docker("inspect --format '{{.HostConfig.NetworkMode}}' side")).output, "container:" + id + "\n");

        // The image's declared volume became an anonymous volume of db, which is in use now.
        auto volumes = run(engine.docker("volume ls -q"));
        EXPECT_EQ(volumes.output.size(), 2 * 65u) << volumes.output;  // db's and side's
        std::string volume = run(engine.docker("inspect --format '{{range .Mounts}}{{.Name}}{{end}}' db")).output;
        ASSERT_EQ(volume.size(), 65u) << volume;
        volume.pop_back();
        auto inUse = run(engine.docker("volume rm " + volume));
        EXPECT_NE(inUse.output.find("volume is in use - [" + id + "]"), std::string::npos) << inUse.output;
        EXPECT_EQ(run(engine.docker("ps -a -q --filter volume=" + volume)).output, id.substr(0, 12) + "\n");

        auto rename = run(engine.docker("rename db side"));
        EXPECT_NE(rename.output.find("is already in use by container"), std::string::npos) << rename.output;
        EXPECT_EQ(run(engine.docker("rename db store")).status, 0);
        EXPECT_EQ(run(engine.docker("ps -a --filter name=^store$ --format '{{.ID}}'")).output, id.substr(0, 12) + "\n");
        EXPECT_EQ(run(engine.docker("stop store")).status, 0);  // not running: nothing to do
        EXPECT_EQ(run(engine.docker("wait store")).output, "0\n");
        auto kill = run(engine.docker("kill store"));
        EXPECT_NE(kill.output.find("is not running"), std::string::npos) << kill.output;
        EXPECT_NE(engine.log().find("container db (" + id.substr(0, 12) + ", web:1) made, asked by docker"), std::string::npos)
            << engine.log();
        EXPECT_EQ(run(engine.docker("rm -v side")).status, 0);
    }
    // The record outlives the engine, under its new name.
    {
        EngineProcess engine(root, scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        EXPECT_EQ(run(engine.docker("ps -a --format '{{.Names}} {{.State}} {{.Labels}}'")).output, "store created team=a\n");
        std::string volume = run(engine.docker("inspect --format '{{range .Mounts}}{{.Name}}{{end}}' store")).output;
        EXPECT_EQ(run(engine.docker("rm -v store")).status, 0);
        auto again = run(engine.docker("rm store"));
        EXPECT_NE(again.output.find("No such container: store"), std::string::npos) << again.output;
        // Its anonymous volume went with it; the removals wait for the VM's next start.
        EXPECT_EQ(run(engine.docker("volume ls -q")).output, "");
        std::string pending = readFileContents(root / "pending-removals");
        EXPECT_NE(pending.find("/data/containers/" + id + "\n"), std::string::npos) << pending;
        EXPECT_NE(pending.find("/data/volumes/" + volume), std::string::npos) << pending;
    }
}

TEST_F(ContainerClientTest, GeneratedNamesAndPrune) {
    EngineProcess engine(root, scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    // Sixty unnamed containers get sixty different names.
    std::string script = "for i in $(seq 60); do " + engine.docker("create -q web:1") + " >/dev/null || exit 1; done";
    ASSERT_EQ(run(script).status, 0);
    auto names = run(engine.docker("ps -a --format '{{.Names}}'")).output;
    std::set<std::string> distinct;
    std::istringstream lines(names);
    for (std::string line; std::getline(lines, line);) distinct.insert(line);
    EXPECT_EQ(distinct.size(), 60u) << names;

    ASSERT_EQ(run(engine.docker("create --name keep -l retain=1 web:1")).status, 0);
    ASSERT_EQ(run(engine.docker("create --name dev -l env=dev web:1")).status, 0);
    auto labelled = run(engine.docker("container prune -f --filter label=env=dev"));
    EXPECT_EQ(labelled.status, 0) << labelled.output;
    EXPECT_EQ(run(engine.docker("ps -a -q --filter name=^dev$")).output, "");
    auto bad = run(engine.docker("container prune -f --filter dangling=true"));
    EXPECT_NE(bad.output.find("invalid filter 'dangling'"), std::string::npos) << bad.output;
    EXPECT_EQ(run(engine.docker("container prune -f --filter label!=retain")).status, 0);
    EXPECT_EQ(run(engine.docker("ps -a --format '{{.Names}}'")).output, "keep\n");
    EXPECT_EQ(run(engine.docker("info --format '{{.Containers}} {{.ContainersStopped}}'")).output, "1 1\n");
}

}  // namespace
}  // namespace brisel::containers

namespace brisel::containers {
namespace {

TEST_F(ContainerClientTest, SystemDiskUsage) {
    EngineProcess engine(root, scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    ASSERT_EQ(run(engine.docker("create --name keeper web:1")).status, 0);
    ASSERT_EQ(run(engine.docker("volume create spare")).status, 0);
    auto summary = run(engine.docker("system df --format '{{.Type}} {{.TotalCount}} {{.Active}}'"));
    EXPECT_EQ(summary.status, 0) << summary.output;
    EXPECT_NE(summary.output.find("Images 2 1"), std::string::npos) << summary.output;
    EXPECT_NE(summary.output.find("Containers 1 0"), std::string::npos) << summary.output;
    EXPECT_NE(summary.output.find("Local Volumes 2 1"), std::string::npos) << summary.output;
    auto verbose = run(engine.docker("system df -v"));
    EXPECT_EQ(verbose.status, 0) << verbose.output;
    EXPECT_NE(verbose.output.find("keeper"), std::string::npos) << verbose.output;
    EXPECT_NE(verbose.output.find("spare"), std::string::npos) << verbose.output;
    auto bogus = run("curl -s --unix-socket " + engine.socket().string() + " 'http://engine/v1.44/system/df?type=bogus'");
    EXPECT_EQ(bogus.output, "{\"message\":\"unknown object type: bogus\"}\n");
    // Sizes of the data disk aren't known without a measurement in the VM: they read as unknown.
    auto document = nlohmann::json::parse(run("curl -s --unix-socket " + engine.socket().string() + " 'http://engine/system/df?type=volume'").output);
    ASSERT_EQ(document["Volumes"].size(), 2u);
    EXPECT_EQ(document["Volumes"][1]["UsageData"]["Size"], -1);
    EXPECT_EQ(document["Volumes"][1]["UsageData"]["RefCount"], 0);
    EXPECT_FALSE(document.contains("Images"));
}

TEST_F(ContainerClientTest, NetworkConnectAndDisconnectAreRecorded) {
    EngineProcess engine(root, scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    auto since = run("date +%s").output;
    since.pop_back();
    ASSERT_EQ(run(engine.docker("network create --subnet 10.77.0.0/24 mynet")).status, 0);
    ASSERT_EQ(run(engine.docker("create --name web web:1")).status, 0);
    ASSERT_EQ(run(engine.docker("create --name alone --network none web:1")).status, 0);
    auto networks = [&] { return run(engine.docker("inspect --format '{{range $k, $v := .NetworkSettings.Networks}}{{$k}}={{$v.Aliases}} {{end}}' web")).output; };

    EXPECT_EQ(run(engine.docker("network connect --alias a mynet web")).status, 0);
    EXPECT_EQ(networks(), "bridge=[] mynet=[a] \n");
    // Again, while it doesn't run: the later settings replace the earlier ones.
    EXPECT_EQ(run(engine.docker("network connect --alias b --ip 10.77.0.9 mynet web")).status, 0);
    EXPECT_EQ(networks(), "bridge=[] mynet=[b] \n");
    auto outside = run(engine.docker("network connect --ip 10.78.0.9 mynet web"));
    EXPECT_NE(outside.output.find("no configured subnet or ip-range contain the IP address 10.78.0.9"), std::string::npos)
        << outside.output;
    EXPECT_EQ(run(engine.docker("network disconnect mynet web")).status, 0);
    EXPECT_EQ(networks(), "bridge=[] \n");

    const struct {
        const char* arguments;
        const char* message;
    } refusals[] = {
        {"network disconnect mynet web", "is not connected to network mynet"},
        {"network connect host web", "container cannot be disconnected from host network or connected to host network"},
        {"network connect mynet alone", "one of the networks in private (none) mode"},
        {"network connect mynet nobody", "No such container: nobody"},
    };
    for (const auto& refusal : refusals) {
        auto result = run(engine.docker(refusal.arguments));
        EXPECT_NE(result.status, 0) << refusal.arguments;
        EXPECT_NE(result.output.find(refusal.message), std::string::npos) << refusal.arguments << ": " << result.output;
    }
    // A connect of a container that isn't running only records it; a disconnect always counts.
    auto events = run(engine.docker("events --since " + since + " --until $(($(date +%s)+1)) --filter type=network --format '{{.Action}}'"));
    EXPECT_EQ(events.output, "create\ndisconnect\n") << events.output;
}

}  // namespace
}  // namespace brisel::containers
