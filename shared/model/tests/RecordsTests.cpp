#include "shared/model/MachineConfig.h"
#include "shared/model/ModelCoding.h"
#include "shared/model/tests/TestSupport.h"
#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brisel {
namespace {

using namespace brisel::testing;
using nlohmann::json;
using S = MachineHardware::Setting;

template <class T, class Decode>
std::optional<T> tryDecode(const std::string& text, Decode decode) {
    json value = json::parse(text);
    try {
        return decode(JSONRecord(value, "test"));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

TEST(NetworkChoice, ForgivingModeStrictInterface) {
    const struct {
        const char* text;
        std::optional<NetworkChoice> expected;
    } cases[] = {
        {R"({"mode": "wifi"})", NetworkChoice{}},
        {R"({"mode": 3})", NetworkChoice{}},
        {R"({})", NetworkChoice{}},
        {R"({"mode": "bridged", "bridgedInterface": 5})", std::nullopt},
        {R"({"mode": "bridged"})", NetworkChoice{NetworkMode::bridged, std::nullopt}},
        {R"({"mode": "hostOnly", "bridgedInterface": null})", NetworkChoice{NetworkMode::hostOnly, std::nullopt}},
        {R"({"mode": "bridged", "bridgedInterface": "en0"})", NetworkChoice{NetworkMode::bridged, "en0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tryDecode<NetworkChoice>(c.text, decodeNetworkChoice), c.expected);
    }
    EXPECT_EQ(encodeNetworkChoice({NetworkMode::bridged, std::nullopt}), json::parse(R"({"mode": "bridged"})"));
    EXPECT_EQ(networkModeFromText("Shared"), std::nullopt);
    EXPECT_EQ(networkModeLabel(NetworkMode::hostOnly), "Host-only");
}

TEST(NetworkChoice, SavedDefaultsAcrossProcesses) {
    ScopedDefaults scoped;
    auto& store = defaults::mainAppDefaults();
    EXPECT_EQ(NetworkChoice::savedDefault(), NetworkChoice{});
    store.set("BriselNetwork", defaults::Data{'n', 'o', 't'});
    EXPECT_EQ(NetworkChoice::savedDefault(), NetworkChoice{});
    store.set("BriselLocalNetwork", std::string("true"));
    EXPECT_TRUE(savedDefaultLocalNetwork());
    store.set("BriselLocalNetwork", false);
    EXPECT_FALSE(savedDefaultLocalNetwork());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NetworkChoice::saveDefault({NetworkMode::hostOnly, std::nullopt});
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(NetworkChoice::savedDefault().mode, NetworkMode::hostOnly);
}

MachineConfig baseConfig(GuestOS guest) {
    MachineConfig c = MachineConfig::decode(minimalConfigJSON(), NetworkChoice{}, true);
    c.guest = guest;
    return c;
}

TEST(MachineHardware, TakenFromAConfiguration) {
    MachineConfig windows = baseConfig(GuestOS::windows);
    windows.gpuAcceleration = true;
    windows.isTerminalOnly = true;
    windows.direct3D12 = true;
    MachineHardware h(windows);
    EXPECT_FALSE(h.gpuAcceleration);
    EXPECT_TRUE(h.direct3D12);
    EXPECT_TRUE(h.liveSound);
    EXPECT_TRUE(h.liveNetwork);
    EXPECT_EQ(h.localNetwork, true);

    MachineConfig mac = baseConfig(GuestOS::macOS);
    mac.rosettaEnabled = true;
    EXPECT_FALSE(MachineHardware(mac).rosetta);
    EXPECT_FALSE(MachineHardware(mac).liveSound);
    mac.ownNetwork = NetworkChoice{NetworkMode::hostOnly, std::nullopt};
    EXPECT_EQ(MachineHardware(mac).localNetwork, false);

    MachineConfig linux = baseConfig(GuestOS::linux);
    linux.rosettaEnabled = linux.nestedVirtualizationEnabled = true;
    MachineHardware l(linux);
    EXPECT_TRUE(l.rosetta);
    EXPECT_TRUE(l.nestedVirtualization);
    EXPECT_TRUE(l.separateSound);
}

TEST(MachineHardware, ChangesWaitingForARestart) {
    auto recorded = [](auto edit) {
        MachineHardware h;
        h.cpuCount = 4;
        h.memorySize = 8;
        h.speakersEnabled = true;
        edit(h);
        return h;
    };
    auto same = [](MachineHardware&) {};
    const struct {
        const char* name;
        MachineHardware before;
        std::function<void(MachineHardware&)> change;
        std::vector<S> expected;
    } cases[] = {
        {"nothing", recorded(same), same, {}},
        {"cpu and memory", recorded(same), [](auto& h) { h.cpuCount = 2; h.memorySize = 4; }, {S::cpu, S::memory}},
        {"speakers", recorded(same), [](auto& h) { h.speakersEnabled = false; }, {S::speakers}},
        {"live sound", recorded([](auto& h) { h.liveSound = true; }), [](auto& h) { h.speakersEnabled = false; h.microphoneEnabled = true; }, {}},
        {"shared to host-only", recorded(same), [](auto& h) { h.networkMode = NetworkMode::hostOnly; }, {S::network}},
        {"bridged to host-only", recorded([](auto& h) { h.networkMode = NetworkMode::bridged; }), [](auto& h) { h.networkMode = NetworkMode::hostOnly; }, {}},
        {"live network", recorded([](auto& h) { h.liveNetwork = true; }), [](auto& h) { h.networkMode = NetworkMode::hostOnly; }, {}},
        {"native bridge same", recorded([](auto& h) { h.nativeBridge = true; h.networkMode = NetworkMode::bridged; h.bridgedInterface = "en0"; }),
         [](auto& h) { h.networkMode = NetworkMode::bridged; h.bridgedInterface = "en0"; }, {}},
        {"native bridge to shared", recorded([](auto& h) { h.nativeBridge = true; h.bridgedInterface = "en0"; }), same, {S::network}},
        {"native bridge to main interface", recorded([](auto& h) { h.nativeBridge = true; h.bridgedInterface = "en0"; }),
         [](auto& h) { h.networkMode = NetworkMode::bridged; }, {S::network}},
        {"local network on", recorded([](auto& h) { h.localNetwork = false; }), [](auto& h) { h.localNetwork = true; }, {S::localNetwork}},
        {"local network off", recorded([](auto& h) { h.localNetwork = true; }), [](auto& h) { h.localNetwork = false; }, {}},
        {"local network unrecorded", recorded(same), [](auto& h) { h.localNetwork = true; }, {}},
        {"shared folders", recorded([](auto& h) { h.keepsSharedFolders = true; }), same, {S::sharedFolders}},
        {"order", recorded([](auto& h) { h.keepsSharedFolders = true; }), [](auto& h) { h.rosetta = true; h.cpuCount = 1; h.gpuAcceleration = true; },
         {S::cpu, S::gpuAcceleration, S::rosetta, S::sharedFolders}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineHardware current = recorded(same);
        c.change(current);
        EXPECT_EQ(c.before.changes(current), c.expected);
    }
}

TEST(MachineHardware, NetworkHeldBackWhileSettingUp) {
    MachineConfig mac = baseConfig(GuestOS::macOS);
    mac.session = MachineHardware(mac);
    mac.ownNetwork = NetworkChoice{NetworkMode::hostOnly, std::nullopt};
    EXPECT_EQ(pendingChanges(mac), std::vector<S>{S::network});
    mac.account.password = "pw";  // a macOS machine whose account is not set up yet
    EXPECT_TRUE(staysOnSharedNetwork(mac));
    EXPECT_TRUE(pendingChanges(mac).empty());
    MachineConfig windows = baseConfig(GuestOS::windows);
    windows.installation = MachineInstallation{"iso"};
    EXPECT_TRUE(staysOnSharedNetwork(windows));
    windows.installation->isInstalled = true;
    EXPECT_FALSE(staysOnSharedNetwork(windows));
    windows.session.reset();
    EXPECT_TRUE(pendingChanges(windows).empty());
}

TEST(MachineHardware, JSONForm) {
    json value = json::parse(R"({"cpuCount": 2, "memorySize": 4, "speakersEnabled": true, "microphoneEnabled": false,
                                 "macDisplay": {"widthInPixels": 5}})");
    MachineHardware h = decodeMachineHardware(JSONRecord(value, "test"));
    EXPECT_FALSE(h.macDisplay);
    EXPECT_FALSE(h.localNetwork);
    EXPECT_FALSE(h.sharedMTU);
    EXPECT_FALSE(h.bridgedInterface);
    EXPECT_FALSE(h.macOSBuild);
    json written = encodeMachineHardware(h);
    EXPECT_EQ(written.size(), 16u);  // the four required keys, eleven flags and the network mode
}

TEST(SharedFolder, UniqueNamesAndGuestPaths) {
    auto share = [](const char* name) { return SharedFolder{UUID::random(), name, "/x", std::nullopt, false}; };
    EXPECT_EQ(SharedFolder::uniqueShareName("/home/ann/Projects", {share("Projects"), share("Projects 2")}), "Projects 3");
    EXPECT_EQ(SharedFolder::uniqueShareName("/home/ann/Projects", {share("Projects 2")}), "Projects");
    EXPECT_EQ(SharedFolder::uniqueShareName("/home/ann/..", {}), "Folder");
    EXPECT_EQ(SharedFolder::uniqueShareName("/home/ann/  ", {share("Folder")}), "Folder 2");
    EXPECT_EQ(SharedFolder::uniqueShareName("/home/ann/a:b", {}), "a_b");
    EXPECT_EQ(SharedFolder::guestPath("Data", GuestOS::windows), "Z:\\Data");
    EXPECT_EQ(SharedFolder::guestPath("Data", GuestOS::linux), "/media/Brisel/Data");
    EXPECT_EQ(SharedFolder::guestPath("Data", GuestOS::macOS), "/Volumes/My Shared Files/Data");

    json noBookmark = json::parse(R"({"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "A", "path": "/a", "isReadOnly": false})");
    SharedFolder f = decodeSharedFolder(JSONRecord(noBookmark, "test"));
    EXPECT_FALSE(f.bookmark);
    EXPECT_FALSE(encodeSharedFolder(f).contains("bookmark"));
    noBookmark.erase("isReadOnly");
    EXPECT_THROW(decodeSharedFolder(JSONRecord(noBookmark, "test")), DecodingError);
}

TEST(SocketForward, PortChecks) {
    const std::string reserved = "Ports 51780 to 51799 are Brisel's own: forward another.";
    const std::string range = "A vsock port is 1 to 4294967294.";
    const struct {
        uint32_t port;
        bool toVM;
        std::optional<std::string> expected;
    } cases[] = {
        {0, true, range}, {4294967295u, false, range},
        {1023, true, "Port 1023 is below 1024, where Brisel Tools listen in the VM: forward a port from 1024 on."},
        {1023, false, std::nullopt}, {51799, false, reserved}, {51780, false, reserved}, {51799, true, std::nullopt},
        {51800, false, std::nullopt}, {1024, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(SocketForward::portProblem(c.port, c.toVM), c.expected);
    }
}

TEST(SocketForward, PathChecks) {
    TemporaryFolder folder;
    std::string base = folder.path().string();
    writeText(folder / "file", "x");
    std::string socketPath = base + "/s.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string exactly103 = base + "/" + std::string(103 - base.size() - 1, 'a');
    std::string longer = exactly103 + "a";

    EXPECT_EQ(SocketForward::pathProblem("vm.sock"),
              "A forward's socket path is absolute, such as /Users/you/vm.sock, not \xE2\x80\x9Cvm.sock\xE2\x80\x9D.");
    EXPECT_EQ(SocketForward::pathProblem(exactly103), std::nullopt);
    EXPECT_EQ(SocketForward::pathProblem(longer), longer + " is too long for a socket: 103 bytes at most.");
    EXPECT_EQ(SocketForward::pathProblem(base + "/missing/s.sock"), base + "/missing/s.sock's folder isn't there.");
    EXPECT_EQ(SocketForward::pathProblem(base + "/file"), base + "/file is a file that isn't a socket.");
    EXPECT_EQ(SocketForward::pathProblem(socketPath), std::nullopt);
    ::close(fd);
}

TEST(SocketForward, HostTargetsAreOnlyThoseTheUserChose) {
    ScopedDefaults scoped;
    EXPECT_TRUE(SocketForward::hostTargetProblem("/run/user/1000/docker.sock").has_value());
    SocketForward::setAllowedHostTargets({"/run/user/1000/docker.sock"});
    EXPECT_EQ(SocketForward::hostTargetProblem("/run/user/1000/docker.sock"), std::nullopt);
    EXPECT_EQ(SocketForward::hostTargetProblem("/run/user/1000/./docker.sock"), std::nullopt);
    EXPECT_TRUE(SocketForward::hostTargetProblem("/run/user/1000/../1000/other.sock").has_value());
    EXPECT_TRUE(SocketForward::hostTargetProblem("/var/run/docker.sock").has_value());
    // The whole check: a forward toward the host to a socket nobody chose is refused; toward the VM the
    // host listens on its own socket and needs no choice.
    TemporaryFolder folder;
    std::string path = (folder / "vm.sock").string();
    EXPECT_TRUE(SocketForward::problem({6000, path, false}).has_value());
    EXPECT_EQ(SocketForward::problem({6000, path, true}), std::nullopt);
    SocketForward::setAllowedHostTargets({path});
    EXPECT_EQ(SocketForward::problem({6000, path, false}), std::nullopt);
    EXPECT_EQ(SocketForward::problem({51790, path, false}), "Ports 51780 to 51799 are Brisel's own: forward another.");
}

TEST(GuestAccount, RandomPasswords) {
    std::string four = GuestAccount::randomPassword(4, 5);
    ASSERT_EQ(four.size(), 23u);
    EXPECT_EQ(four[5], '-');
    EXPECT_EQ(four[11], '-');
    EXPECT_EQ(four[17], '-');
    std::string one = GuestAccount::randomPassword(1, 20);
    EXPECT_EQ(one.size(), 20u);
    EXPECT_EQ(one.find('-'), std::string::npos);
    EXPECT_EQ(GuestAccount::randomPassword(0, 5), "");
    std::string many;
    for (int i = 0; i < 200; ++i) many += GuestAccount::randomPassword(1, 57);
    EXPECT_EQ(many.find_first_of("lIO01"), std::string::npos);
    // Every letter of the alphabet turns up across 11,400 draws.
    for (const char* c = GuestAccount::passwordAlphabet; *c; ++c) EXPECT_NE(many.find(*c), std::string::npos) << *c;
}

TEST(GuestAccount, SuggestedAndJSONForm) {
    GuestAccount a = GuestAccount::suggested("ann", "");
    EXPECT_EQ(a.fullName, "Brisel User");
    EXPECT_EQ(a.name, "ann");
    EXPECT_EQ(a.password, "");
    EXPECT_TRUE(a.logsInAutomatically);
    EXPECT_FALSE(a.enablesRemoteLogin);
    EXPECT_EQ(GuestAccount::suggested().password, "");

    auto account = tryDecode<GuestAccount>(R"({"name": "a", "fullName": "A", "password": "p"})", decodeGuestAccount);
    ASSERT_TRUE(account);
    EXPECT_TRUE(account->logsInAutomatically);
    EXPECT_FALSE(account->enablesRemoteLogin);
    EXPECT_FALSE(tryDecode<GuestAccount>(R"({"name": "a", "fullName": "A"})", decodeGuestAccount));
    EXPECT_FALSE(tryDecode<GuestVersion>(R"({"name": "Ubuntu"})", decodeGuestVersion));
    EXPECT_EQ(encodeGuestToolsUser({"ann", "Ann"}).dump(), R"({"fullName":"Ann","name":"ann"})");
}

TEST(InstallerPlace, OneKeyExactly) {
    const struct {
        const char* text;
        std::optional<InstallerPlace> expected;
    } cases[] = {
        {R"({"baseOS": {}})", InstallerPlace::baseOS()},
        {R"({"machine": {"x": 1}, "other": 5})", InstallerPlace::machine()},
        {R"({"folder": {"path": "/Volumes/Disk/Installers", "extra": true}})", InstallerPlace::folder("/Volumes/Disk/Installers")},
        {R"({"baseOS": {}, "machine": {}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"other": {}})", std::nullopt},
        {R"({"folder": {}})", std::nullopt},
        {R"({"machine": 5})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tryDecode<InstallerPlace>(c.text, decodeInstallerPlace), c.expected);
    }
    json both = json::parse(R"({"baseOS": {}, "machine": {}})");
    try {
        decodeInstallerPlace(JSONRecord(both, "test"));
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
    InstallerPlace folder = InstallerPlace::folder("/Volumes/Disk/Installers");
    json written = encodeInstallerPlace(folder);
    EXPECT_EQ(decodeInstallerPlace(JSONRecord(written, "test")), folder);
}

TEST(MachineInstallation, ThreeStateFlagsSurviveAWrite) {
    json only = json::parse(R"({"source": "catalog"})");
    MachineInstallation m = decodeMachineInstallation(JSONRecord(only, "test"));
    EXPECT_EQ(encodeMachineInstallation(m), only);
    for (bool value : {false, true}) {
        m.isInstalled = value;
        json written = encodeMachineInstallation(m);
        EXPECT_EQ(decodeMachineInstallation(JSONRecord(written, "test")).isInstalled, value);
    }
    EXPECT_FALSE(tryDecode<MachineInstallation>(R"({"isDVD": true})", decodeMachineInstallation));
    EXPECT_FALSE(tryDecode<MachineInstallation>(R"({"source": "x", "isDVD": "yes"})", decodeMachineInstallation));
}

}  // namespace
}  // namespace brisel
