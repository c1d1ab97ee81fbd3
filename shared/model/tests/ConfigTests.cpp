#include "shared/model/MachineConfig.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/ModelCoding.h"
#include "shared/model/tests/TestSupport.h"
#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace brisel {
namespace {

using namespace brisel::testing;
using nlohmann::json;

MachineConfig decodeWithDefaults(const std::string& text) { return MachineConfig::decode(text, NetworkChoice{}, true); }

TEST(MachineConfigFileFormat, NineRequiredKeysReadWithEveryDefault) {
    MachineConfig c = decodeWithDefaults(minimalConfigJSON());
    EXPECT_EQ(c.guest, GuestOS::macOS);
    EXPECT_EQ(c.diskLimit, 128000000000);
    // One expectation a key, so that a failure names it.
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, bool>>{
             {"networkEnabled", static_cast<bool>(c.networkEnabled)},
             {"agentControlEnabled", static_cast<bool>(c.agentControlEnabled)},
             {"speakersEnabled", static_cast<bool>(c.speakersEnabled)},
             {"direct3D12", static_cast<bool>(c.direct3D12)},
             {"clipboardEnabled", static_cast<bool>(c.clipboardEnabled)},
             {"dragAndDropEnabled", static_cast<bool>(c.dragAndDropEnabled)},
             {"usesDefaultShortcuts", static_cast<bool>(c.usesDefaultShortcuts)},
             {"signsInWithTouchID", static_cast<bool>(c.signsInWithTouchID)},
             {"offlineSetup", static_cast<bool>(c.offlineSetup)},
         })
        EXPECT_TRUE(value) << key;
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, bool>>{
             {"microphoneEnabled", static_cast<bool>(c.microphoneEnabled)},
             {"gpuAcceleration", static_cast<bool>(c.gpuAcceleration)},
             {"cameraEnabled", static_cast<bool>(c.cameraEnabled)},
             {"bluetoothEnabled", static_cast<bool>(c.bluetoothEnabled)},
             {"locationEnabled", static_cast<bool>(c.locationEnabled)},
             {"isTerminalOnly", static_cast<bool>(c.isTerminalOnly)},
             {"rosettaEnabled", static_cast<bool>(c.rosettaEnabled)},
             {"nestedVirtualizationEnabled", static_cast<bool>(c.nestedVirtualizationEnabled)},
             {"signsInAutomatically", static_cast<bool>(c.signsInAutomatically)},
             {"autoSignInSetUp", static_cast<bool>(c.autoSignInSetUp)},
             {"startsAtLogin", static_cast<bool>(c.startsAtLogin)},
             {"basicDisplay", static_cast<bool>(c.basicDisplay)},
             {"displayRepairPending", static_cast<bool>(c.displayRepairPending)},
             {"reinstallsToolsFromDrive", static_cast<bool>(c.reinstallsToolsFromDrive)},
             {"secureBoot", static_cast<bool>(c.secureBoot)},
             {"secureBootApplied", static_cast<bool>(c.secureBootApplied)},
             {"secureBootWaitsForBitLocker", static_cast<bool>(c.secureBootWaitsForBitLocker)},
             {"ownNetwork", static_cast<bool>(c.ownNetwork)},
             {"ownLocalNetwork", static_cast<bool>(c.ownLocalNetwork)},
             {"naturalScrolling", static_cast<bool>(c.naturalScrolling)},
             {"session", static_cast<bool>(c.session)},
             {"installation", static_cast<bool>(c.installation)},
             {"display", static_cast<bool>(c.display)},
             {"agentOS", static_cast<bool>(c.agentOS)},
             {"hardwareID", static_cast<bool>(c.hardwareID)},
             {"baseDiskID", static_cast<bool>(c.baseDiskID)},
             {"camera", static_cast<bool>(c.camera)},
             {"guestVersion", static_cast<bool>(c.guestVersion)},
         })
        EXPECT_FALSE(value) << key;
    EXPECT_TRUE(c.sharedFolders.empty());
    EXPECT_TRUE(c.forwardedPorts.empty());
    EXPECT_TRUE(c.socketForwards.empty());
    EXPECT_TRUE(c.ownShortcuts.empty());
    EXPECT_EQ(c.view, MachineView::window);
    EXPECT_EQ(c.renderScale, RenderScale::full);
    EXPECT_EQ(c.frameRateLimit, FrameRateLimit::off);
    EXPECT_EQ(c.displayRecoveries, 0);
    EXPECT_EQ(c.id.string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(c.account.name, "ann");
    EXPECT_TRUE(c.account.logsInAutomatically);
}

TEST(MachineConfigFileFormat, EachRequiredKeyMissingFailsTheRead) {
    const char* required[] = {"id", "name", "baseBuild", "cpuCount", "memorySize", "macAddress", "account",
                              "isProvisioned", "createdAt"};
    for (const char* key : required) {
        SCOPED_TRACE(key);
        json document = json::parse(minimalConfigJSON());
        document.erase(key);
        try {
            decodeWithDefaults(document.dump());
            ADD_FAILURE() << "read without " << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::missingKey);
            EXPECT_EQ(error.path(), key);
        }
    }
}

TEST(MachineConfigFileFormat, BadValuesFailOrAreDroppedByKey) {
    struct Case {
        const char* extra;
        bool fails;
        std::function<void(const MachineConfig&)> check;
    };
    const Case cases[] = {
        {R"("guest": "windows")", false, [](const MachineConfig& c) { EXPECT_TRUE(c.secureBoot); }},
        {R"("guest": "windows", "secureBootEnabled": false)", false,
         [](const MachineConfig& c) { EXPECT_FALSE(c.secureBoot); }},
        {R"("guest": "haiku")", true, nullptr},
        {R"("socketForwards": "text")", false, [](const MachineConfig& c) { EXPECT_TRUE(c.socketForwards.empty()); }},
        {R"("socketForwards": [{"port": 5, "path": "/a", "toVM": "yes"}])", false,
         [](const MachineConfig& c) { EXPECT_TRUE(c.socketForwards.empty()); }},
        {R"("forwardedPorts": "text")", true, nullptr},
        {R"("forwardedPorts": [{"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "hostPort": 70000, "guestPort": 1}])",
         true, nullptr},
        {R"("network": 5)", false, [](const MachineConfig& c) {
             EXPECT_FALSE(c.ownNetwork);
             EXPECT_EQ(c.effectiveNetwork(), NetworkChoice{});
         }},
        {R"("network": {})", false,
         [](const MachineConfig& c) { EXPECT_EQ(c.ownNetwork, (NetworkChoice{NetworkMode::shared, std::nullopt})); }},
        {R"("guestVersion": {"name": "Windows 11"})", false, [](const MachineConfig& c) { EXPECT_FALSE(c.guestVersion); }},
        {R"("view": 3)", false, [](const MachineConfig& c) { EXPECT_EQ(c.view, MachineView::window); }},
        {R"("view": "appsOnMac")", false, [](const MachineConfig& c) { EXPECT_EQ(c.view, MachineView::appsOnMac); }},
        {R"("renderScale": 60)", false, [](const MachineConfig& c) { EXPECT_EQ(c.renderScale, RenderScale::full); }},
        {R"("renderScale": 75)", false,
         [](const MachineConfig& c) { EXPECT_EQ(c.renderScale, RenderScale::threeQuarters); }},
        {R"("display": {"width": 1440, "height": 900, "scale": 3})", false,
         [](const MachineConfig& c) { EXPECT_FALSE(c.display); }},
        {R"("shortcuts": [{"id": 5}])", false,
         [](const MachineConfig& c) {
             // An element the program cannot read is kept as it was, to be written back.
             ASSERT_EQ(c.ownShortcuts.size(), 1u);
             EXPECT_FALSE(c.ownShortcuts[0].mapping);
             EXPECT_EQ(nlohmann::json::parse(c.encode())["shortcuts"], nlohmann::json::parse(R"([{"id": 5}])"));
         }},
        {R"("shortcuts": {"id": 5})", false, [](const MachineConfig& c) { EXPECT_TRUE(c.ownShortcuts.empty()); }},
        {R"("cpuCount": 4.5)", true, nullptr},
        {R"("memorySize": -1)", true, nullptr},
        {R"("networkEnabled": "yes")", true, nullptr},
        {R"("createdAt": "yesterday")", true, nullptr},
        {R"("createdAt": "2026-01-02T03:04:05Z")", false,
         [](const MachineConfig& c) { EXPECT_EQ(encodeFileDate(c.createdAt), "2026-01-02T03:04:05.000Z"); }},
        {R"("session": {"cpuCount": 2, "memorySize": 4, "microphoneEnabled": true})", true, nullptr},
        {R"("session": {"cpuCount": 2, "memorySize": 4, "speakersEnabled": true, "microphoneEnabled": true, "networkMode": 4})",
         false, [](const MachineConfig& c) { EXPECT_EQ(c.session->networkMode, NetworkMode::shared); }},
        {R"("installation": {"isDVD": true})", true, nullptr},
        {R"("networkEnabled": null)", false, [](const MachineConfig& c) { EXPECT_TRUE(c.networkEnabled); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        std::string text = minimalConfigJSON(c.extra);
        if (c.fails) {
            EXPECT_THROW(decodeWithDefaults(text), DecodingError);
        } else {
            c.check(decodeWithDefaults(text));
        }
    }
}

TEST(MachineConfigFileFormat, FaultsAreRefusedWithASentenceThatNamesTheKey) {
    auto deep = [](const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < 100000; ++i) text += open;
        text += "1";
        for (int i = 0; i < 100000; ++i) text += close;
        return text;
    };
    const struct {
        std::string extra;
        std::string message;
    } cases[] = {
        // Nesting the reader never looks into but would write back, or drops as a bad value.
        {R"("unknownThing": )" + deep("[", "]"),
         "“config.json” is not valid JSON: it is nested more deeply than 512 levels, under “unknownThing”."},
        {R"("agentOS": )" + deep(R"({"image": )", "}"),
         "“config.json” is not valid JSON: it is nested more deeply than 512 levels, under “agentOS”."},
        {R"("shortcuts": )" + deep("[", "]"),
         "“config.json” is not valid JSON: it is nested more deeply than 512 levels, under “shortcuts”."},
        {R"("memorySize": 1e400)", "“config.json” is not valid JSON: the number 1e400 at “memorySize” is too large to read."},
        {R"("cpuCount": 18446744073709551616)",
         "The value “cpuCount” in “config.json” must be a whole number from -9223372036854775808 to 9223372036854775807."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.substr(0, 40));
        try {
            decodeWithDefaults(minimalConfigJSON(c.extra));
            ADD_FAILURE() << "read";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::corruptedData);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(MachineConfigFileFormat, FrameRateCapAndTheLegacyKey) {
    const struct {
        const char* extra;
        FrameRateLimit expected;
    } cases[] = {
        {R"("frameLimit": 60)", FrameRateLimit::sixty},
        {R"("frameLimit": 0)", FrameRateLimit::off},
        {R"("frameRateLimit": 60)", FrameRateLimit::off},
        {R"("frameRateLimit": 30)", FrameRateLimit::thirty},
        {R"("frameLimit": 90, "frameRateLimit": 120)", FrameRateLimit::oneHundredTwenty},
        {R"("frameLimit": "fast", "frameRateLimit": 40)", FrameRateLimit::forty},
        {R"("frameLimit": 50)", FrameRateLimit::off},
        {R"("frameRateLimit": "x")", FrameRateLimit::off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        EXPECT_EQ(decodeWithDefaults(minimalConfigJSON(c.extra)).frameRateLimit, c.expected);
    }
    json written = json::parse(decodeWithDefaults(minimalConfigJSON(R"("frameRateLimit": 30)")).encode());
    EXPECT_EQ(written["frameLimit"], 30);
    EXPECT_FALSE(written.contains("frameRateLimit"));
}

MachineConfig fullConfig() {
    MachineConfig c = decodeWithDefaults(minimalConfigJSON());
    c.guest = GuestOS::windows;
    c.baseDiskID = UUID::random();
    c.camera = "FaceTime HD";
    c.agentOS = AgentOSSetup{false, "run.sh", {{"image", "\"ubuntu:24.04\""}, {"growsDisk", "true"}}};
    c.sharedFolders = {{UUID::random(), "Projects", "/home/ann/Projects", std::vector<uint8_t>{1, 2, 3}, true}};
    c.forwardedPorts = {{UUID::random(), 8080, 80}};
    c.socketForwards = {{5000, "/run/a.sock", true}};
    c.ownNetwork = NetworkChoice{NetworkMode::bridged, std::string("eth0")};
    c.ownLocalNetwork = false;
    c.ownShortcuts = decodeShortcutList(
        R"([{"id":")" + UUID::random().string() +
        R"(","mac":{"character":"c","key":8,"modifiers":8},"guest":{"character":"c","key":8,"modifiers":1}}])");
    c.naturalScrolling = false;
    MachineHardware h;
    h.cpuCount = 2;
    h.memorySize = 1 << 30;
    h.sharedMTU = 1500;
    h.macDisplay = MacDisplay{2880, 1800, 220};
    h.macOSBuild = "25B70";
    c.session = h;
    c.guestVersion = GuestVersion{"Windows 11", "26100"};
    c.guestHostName = "win";
    c.installation = MachineInstallation{"catalog", "win.iso", true, std::nullopt, false, std::nullopt, true,
                                         InstallerPlace::folder("/Volumes/Disk/Installers")};
    c.lastDisplayRecovery = c.createdAt;
    c.displayRecoveries = 3;
    c.hardwareID = UUID::random();
    c.display = FixedDisplay{1440, 900, 2};
    c.frameRateLimit = FrameRateLimit::forty;
    c.renderScale = RenderScale::half;
    c.view = MachineView::appsOnMac;
    return c;
}

TEST(MachineConfigFileFormat, RoundTripsEveryFieldSortedAndPretty) {
    MachineConfig original = fullConfig();
    std::string text = original.encode();
    EXPECT_EQ(decodeWithDefaults(text), original);
    // Pretty-printed with sorted keys: the text is what the file encoder makes of its own parse.
    EXPECT_EQ(text, encodeFileJSON(json::parse(text)));
    EXPECT_NE(text.find("\n  \"account\": {\n"), std::string::npos);
    // The saved defaults are never written.
    json object = json::parse(text);
    EXPECT_FALSE(object.contains("defaultNetwork"));
    EXPECT_FALSE(object.contains("defaultLocalNetwork"));
    EXPECT_EQ(object.size(), 58u);
}

TEST(MachineConfigFileFormat, DerivedValues) {
    MachineConfig c = decodeWithDefaults(minimalConfigJSON());
    const struct {
        GuestOS guest;
        bool terminal;
        bool agent;
        const char* symbol;
    } symbols[] = {{GuestOS::linux, true, true, "shippingbox"}, {GuestOS::windows, true, false, "apple.terminal"},
                   {GuestOS::macOS, false, false, "apple.logo"}, {GuestOS::windows, false, false, "square.grid.2x2.fill"},
                   {GuestOS::linux, false, false, "apple.meditate"}};
    for (const auto& s : symbols) {
        c.guest = s.guest;
        c.isTerminalOnly = s.terminal;
        c.agentOS = s.agent ? std::optional<AgentOSSetup>(AgentOSSetup{}) : std::nullopt;
        EXPECT_EQ(c.symbolName(), s.symbol);
    }
    EXPECT_FALSE(c.isInstalling());
    c.installation = MachineInstallation{"x"};
    EXPECT_TRUE(c.isInstalling());
    c.installation->isInstalled = false;
    EXPECT_TRUE(c.isInstalling());
    c.installation->isInstalled = true;
    EXPECT_FALSE(c.isInstalling());
}

TEST(MachineConfigFileFormat, KeepsUnknownKeysAndBoundsHardware) {
    MachineConfig c = decodeWithDefaults(
        minimalConfigJSON(R"("futureSetting": {"a": [1, 2]}, "cpuCount": -3, "memorySize": 18446744073709551615,
                           "diskLimit": -5, "displayRecoveries": -2)"));
    EXPECT_EQ(c.cpuCount, 1);
    EXPECT_EQ(c.memorySize, MachineConfig::maximumMemorySize);
    EXPECT_EQ(c.diskLimit, 0);
    EXPECT_EQ(c.displayRecoveries, 0);
    json written = json::parse(c.encode());
    EXPECT_EQ(written["futureSetting"], json::parse(R"({"a": [1, 2]})"));
    c.cpuCount = 100000;
    EXPECT_EQ(decodeWithDefaults(c.encode()).cpuCount, MachineConfig::maximumCPUCount);
}

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        passwords = std::make_shared<MemoryPasswords>();
        KeptPasswords::setStore(passwords);
        writeText(folder / "config.json", minimalConfigJSON(R"("unknownThing": 7)"));
    }
    void TearDown() override { KeptPasswords::setStore(nullptr); }

    ScopedDefaults defaults;
    TemporaryFolder folder;
    std::shared_ptr<MemoryPasswords> passwords;
};

TEST_F(ConfigFiles, PasswordGoesToTheKeychainOrTheWriteFails) {
    MachineConfigFile::update(folder.path(), [](MachineConfig& c) { c.account.password = "s3cret"; });
    EXPECT_EQ(json::parse(readText(folder / "config.json"))["account"]["password"], "");
    EXPECT_EQ(passwords->items.at(std::string(KeptPasswords::service) + "/E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
              "s3cret");
    EXPECT_EQ(MachineConfigFile::read(folder.path()).account.password, "s3cret");

    // The keychain refuses: the write fails with its error and the file stays as it was, without
    // the new password in the clear.
    passwords->refuses = true;
    const std::string before = readText(folder / "config.json");
    EXPECT_THROW(MachineConfigFile::update(folder.path(), [](MachineConfig& c) { c.account.password = "n3w"; }),
                 std::runtime_error);
    MachineConfig c = MachineConfigFile::read(folder.path());
    c.account.password = "n3w";
    EXPECT_THROW(MachineConfigFile::write(folder.path(), c), std::runtime_error);
    EXPECT_EQ(readText(folder / "config.json"), before);
}

TEST_F(ConfigFiles, UpdateKeepsUnknownKeysAndWritesAtomically) {
    MachineConfigFile::update(folder.path(), [](MachineConfig& c) { c.name = "Renamed"; });
    json written = json::parse(readText(folder / "config.json"));
    EXPECT_EQ(written["name"], "Renamed");
    EXPECT_EQ(written["unknownThing"], 7);
    // A whole write of a record read elsewhere keeps them too.
    MachineConfig c = MachineConfigFile::read(folder.path());
    c.unknownKeys.clear();
    MachineConfigFile::write(folder.path(), c);
    EXPECT_EQ(json::parse(readText(folder / "config.json"))["unknownThing"], 7);
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_TRUE(entry.path().filename() == "config.json" || entry.path().filename() == ".config.json.lock")
            << entry.path();
}

TEST_F(ConfigFiles, TwoProcessesUpdatingDifferentKeysLoseNothing) {
    constexpr int rounds = 60;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            for (int i = 1; i <= rounds; ++i)
                MachineConfigFile::update(folder.path(), [&](MachineConfig& c) { c.displayRecoveries = i; });
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }
    for (int i = 1; i <= rounds; ++i)
        MachineConfigFile::update(folder.path(), [&](MachineConfig& c) { c.cpuCount = i; });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    MachineConfig c = MachineConfigFile::read(folder.path());
    EXPECT_EQ(c.cpuCount, rounds);
    EXPECT_EQ(c.displayRecoveries, rounds);
}

TEST_F(ConfigFiles, NetworkDefaultsComeFromTheMainAppSettings) {
    NetworkChoice::saveDefault({NetworkMode::hostOnly, std::nullopt});
    defaults::mainAppDefaults().set("BriselLocalNetwork", false);
    MachineConfig c = MachineConfigFile::read(folder.path());
    EXPECT_EQ(c.defaultNetwork.mode, NetworkMode::hostOnly);
    EXPECT_FALSE(c.defaultLocalNetwork);
    EXPECT_EQ(c.effectiveNetwork().mode, NetworkMode::hostOnly);
}

}  // namespace
}  // namespace brisel
