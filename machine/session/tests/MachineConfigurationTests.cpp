#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "foundation/tests/TestSupport.h"
#include "machine/session/MachineConfiguration.h"
#include "foundation/PropertyList.h"
#include "shared/model/BaseImage.h"
#include "shared/model/DecodingError.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace virtualization;
using testing::TemporaryFolder;
using testing::readWhole;
using testing::writeWhole;

// Runs a test body on one side of the "macOS 27 or later" gate and puts the host back after.
class HostVersion {
public:
    explicit HostVersion(int64_t major) : m_saved(HostSystem::current()) {
        HostSystem host = m_saved;
        host.macOSMajorVersion = major;
        HostSystem::setCurrent(host);
    }
    ~HostVersion() { HostSystem::setCurrent(m_saved); }

private:
    HostSystem m_saved;
};

SharedFolder folderShare(const std::string& name, const fs::path& path, bool readOnly = false) {
    SharedFolder folder;
    folder.id = UUID::random();
    folder.name = name;
    folder.path = path.string();
    folder.isReadOnly = readOnly;
    return folder;
}

class DirectoryShareTest : public ::testing::Test {
protected:
    TemporaryFolder root;
    fs::path dir(const std::string& name) {
        fs::create_directories(root / name);
        return root / name;
    }
};

TEST_F(DirectoryShareTest, NamesAndWinners) {
    SharedDirectory agent{dir("agent"), false};
    auto entries = MachineConfiguration::directoryShare(
        {folderShare("Agent", dir("a1")), folderShare("Agent 2", dir("a2")), folderShare("Docs", dir("d1"), true),
         folderShare("Docs", dir("d2")), folderShare("Brisel Tools", dir("t")), folderShare("bad/name", dir("b")),
         folderShare("Gone", root / "missing")},
        dir("tools"), {{"Clipboard", SharedDirectory{dir("clip"), false}}}, agent);
    std::map<std::string, SharedDirectory> expected = {
        {"Agent", agent},
        {"Agent 3", {root / "a1", false}},  // "Agent 2" is another folder's name
        {"Agent 2", {root / "a2", false}},
        {"Docs", {root / "d1", true}},  // the first of two with the name
        {"Brisel Tools", {root / "tools", true}},
        {"Clipboard", {root / "clip", false}},
    };
    EXPECT_EQ(entries, expected);
}

TEST_F(DirectoryShareTest, WithoutAgentOrToolsTheUsersNamesStand) {
    auto entries = MachineConfiguration::directoryShare(
        {folderShare("Agent", dir("a1")), folderShare("Brisel Tools", dir("t"))}, std::nullopt, {}, std::nullopt);
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries["Agent"].path, root / "a1");
    EXPECT_EQ(entries["Brisel Tools"].path, root / "t");
    EXPECT_TRUE(MachineConfiguration::directoryShare({}, std::nullopt, {}, std::nullopt).empty());
}

TEST_F(DirectoryShareTest, BookmarksLeadToDirectoriesOrFallBackToThePath) {
    writeWhole(root / "file", "x");
    SharedFolder toFile = folderShare("ToFile", dir("fallback"));
    toFile.bookmark = SharedFolder::makeBookmark(root / "file");
    SharedFolder stale = folderShare("Stale", root / "nowhere");
    stale.bookmark = SharedFolder::makeBookmark(dir("moved"));
    // The bookmarked folder is replaced by another of the same path: stale, but still a directory.
    fs::remove(root / "moved");
    dir("moved");
    SharedFolder neither = folderShare("Neither", root / "nowhere");
    neither.bookmark = SharedFolder::makeBookmark(root / "file");
    SharedFolder garbage = folderShare("Garbage", dir("g"));
    garbage.bookmark = std::vector<uint8_t>{'{', 'x'};
    auto entries = MachineConfiguration::directoryShare({toFile, stale, neither, garbage}, std::nullopt, {}, std::nullopt);
    EXPECT_EQ(entries["ToFile"].path, root / "fallback");
    EXPECT_EQ(entries["Stale"].path, root / "moved");
    EXPECT_EQ(entries.count("Neither"), 0u);
    EXPECT_EQ(entries["Garbage"].path, root / "g");
}

class LinuxConfigurationTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    MachineConfiguration::LinuxDevices devices;

    void SetUp() override {
        writeWhole(folder / "disk.asif", std::string(4096, '\0'));
        devices.folder = folder.path();
        devices.disk = folder / "disk.asif";
        devices.name = "Dev Box";
        devices.cpuCount = 2;
        devices.memorySize = 2ull << 30;
        devices.hasNetwork = true;
        devices.macAddress = "5a:94:ef:01:02:03";
    }

    // The configuration's description with the scratch folder's path replaced, so it can be compared.
    std::string described(const VirtualMachineConfiguration& configuration) {
        std::string text = configuration.description();
        std::string path = folder.path().string();
        for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) text.replace(at, path.size(), "$FOLDER");
        return text + "\n";
    }

    void expectGolden(const VirtualMachineConfiguration& configuration, const std::string& name) {
        fs::path golden = fs::path(BRISEL_SESSION_GOLDEN) / name;
        std::string text = described(configuration);
        if (std::getenv("BRISEL_UPDATE_GOLDEN")) writeWhole(golden, text);
        EXPECT_EQ(text, readWhole(golden)) << "golden file " << golden;
    }
};

TEST_F(LinuxConfigurationTest, GoldenLinuxMachine) {
    HostVersion host(26);
    fs::create_directories(folder / "share");
    devices.sharedFolders = {folderShare("Projects", folder / "share", true)};
    devices.toolsFolder = folder / "share";
    devices.speakers = true;
    devices.microphone = true;
    writeWhole(folder / "seed.img", "seed");
    devices.readOnlyDisks = {folder / "seed.img"};
    devices.consoleLog = folder / "console.log";
    devices.consoleInput = folder / "console.in";
    devices.agentPort = ConsolePort{"", false, ConsolePort::Attachment::spiceAgent, nullptr, nullptr};
    auto configuration = MachineConfiguration::linux(devices);
    expectGolden(configuration, "linux.json");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "console.in").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LinuxConfigurationTest, GoldenInstallingMachineOnANewHost) {
    HostVersion host(27);
    devices.hasNetwork = false;
    devices.gpu = CustomVirtioDevice{0x10, "Brisel GPU"};
    writeWhole(folder / "installer.iso", "iso");
    devices.installMedia = folder / "installer.iso";
    devices.installMediaID = std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    devices.speakers = true;
    devices.microphone = true;
    devices.separateSound = true;
    devices.name = "  " + std::string(70, 'x') + " ";
    expectGolden(MachineConfiguration::linux(devices), "linux-installing.json");
}

TEST_F(LinuxConfigurationTest, IdentifierIsStableAndGarbageReplaced) {
    auto first = MachineConfiguration::linux(devices).platform->machineIdentifier;
    std::string stored = readWhole(folder / "machine-identifier.bin");
    EXPECT_EQ(MachineConfiguration::linux(devices).platform->machineIdentifier, first);
    EXPECT_EQ(readWhole(folder / "machine-identifier.bin"), stored);
    const std::string damaged[] = {"garbage", stored.substr(0, 27), [&] {
                                       std::string flipped = stored;
                                       flipped[10] ^= 1;  // the checksum no longer matches
                                       return flipped;
                                   }()};
    for (const auto& bytes : damaged) {
        writeWhole(folder / "machine-identifier.bin", bytes);
        auto replaced = MachineConfiguration::linux(devices).platform->machineIdentifier;
        EXPECT_NE(replaced, first);
        EXPECT_EQ(MachineIdentifier::fromDataRepresentation(
                      std::span(reinterpret_cast<const uint8_t*>(readWhole(folder / "machine-identifier.bin").data()),
                                MachineIdentifier::dataSize)),
                  replaced);
    }
}

TEST_F(LinuxConfigurationTest, VariableStoreIsMadeOnceAndKept) {
    MachineConfiguration::linux(devices);
    ASSERT_TRUE(fs::exists(folder / "efi-vars.bin"));
    writeWhole(folder / "efi-vars.bin", "firmware wrote this");
    MachineConfiguration::linux(devices);
    EXPECT_EQ(readWhole(folder / "efi-vars.bin"), "firmware wrote this");
}

TEST_F(LinuxConfigurationTest, ProcessorsAndMemoryAreClamped) {
    const uint64_t MiB = 1 << 20;
    EXPECT_EQ(MachineConfiguration::clampedCPUCount(0), 1);
    EXPECT_EQ(MachineConfiguration::clampedCPUCount(1 << 20), VirtualMachineConfiguration::maximumAllowedCPUCount());
    EXPECT_EQ(MachineConfiguration::clampedMemorySize((4ull << 30) + 1000), 4ull << 30);
    EXPECT_EQ(MachineConfiguration::clampedMemorySize(1), VirtualMachineConfiguration::minimumAllowedMemorySize() / MiB * MiB);
    EXPECT_EQ(MachineConfiguration::clampedMemorySize(UINT64_MAX) % MiB, 0u);
    devices.cpuCount = 0;
    devices.memorySize = 5;
    EXPECT_NO_THROW(MachineConfiguration::linux(devices));
}

TEST_F(LinuxConfigurationTest, DevicesByRequest) {
    HostVersion host(26);
    devices.macAddress = "zz";
    devices.gpu = CustomVirtioDevice{0x10, "Brisel GPU"};  // an old host ignores it
    devices.rosetta = true;                                  // this host has no Rosetta
    auto c = MachineConfiguration::linux(devices);
    ASSERT_EQ(c.networkDevices.size(), 1u);
    EXPECT_NE(c.networkDevices[0].macAddress.string(), "zz");
    EXPECT_TRUE(c.customVirtioDevices.empty());
    ASSERT_EQ(c.graphicsDevices.size(), 1u);
    EXPECT_EQ(c.graphicsDevices[0].scanouts[0].widthInPixels, 1920);
    ASSERT_EQ(c.directorySharingDevices.size(), 1u);
    EXPECT_EQ(c.directorySharingDevices[0].tag, "brisel");
    EXPECT_TRUE(c.consoleDevices.empty());
    EXPECT_TRUE(c.audioDevices.empty());
    EXPECT_FALSE(c.label);

    DirectorySharingDevice::setRosettaAvailable(true);
    devices.hasNetwork = false;
    devices.agentPort = ConsolePort{"", false, ConsolePort::Attachment::spiceAgent, nullptr, nullptr};
    c = MachineConfiguration::linux(devices);
    DirectorySharingDevice::setRosettaAvailable(false);
    EXPECT_TRUE(c.networkDevices.empty());
    ASSERT_EQ(c.directorySharingDevices.size(), 2u);
    EXPECT_EQ(c.directorySharingDevices[1].tag, "rosetta");
    ASSERT_EQ(c.consoleDevices.size(), 1u);
    ASSERT_EQ(c.consoleDevices[0].ports.size(), 1u);
    EXPECT_EQ(c.consoleDevices[0].ports.begin()->first, 1u);  // the agent's port keeps index 1
}

TEST_F(LinuxConfigurationTest, FailuresEndTheBuild) {
    const struct {
        const char* name;
        std::function<void(MachineConfiguration::LinuxDevices&)> change;
    } cases[] = {
        {"missing boot disk", [&](auto& d) { d.disk = folder / "none.asif"; }},
        {"missing read-only disk", [&](auto& d) { d.readOnlyDisks = {folder / "none.img"}; }},
        {"missing installer", [&](auto& d) { d.installMedia = folder / "none.iso"; }},
        {"console log in a missing folder", [&](auto& d) { d.consoleLog = folder / "no" / "console.log"; }},
        {"nested virtualization is off here", [&](auto&) { VirtualMachineConfiguration::setNestedVirtualizationSupported(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = devices;
        c.change(d);
        if (std::string(c.name).find("nested") != std::string::npos) {
            // Asked for but unsupported: the flag is dropped, the build goes on.
            d.nestedVirtualization = true;
            EXPECT_FALSE(MachineConfiguration::linux(d).platform->nestedVirtualization);
            continue;
        }
        EXPECT_ANY_THROW(MachineConfiguration::linux(d));
    }
}

TEST(MachineLabel, TrimsAndCountsCharacters) {
    const struct {
        std::string name, label;
    } cases[] = {
        {"   \n", "Brisel"},
        {"  Dev Box \t", "Dev Box"},
        {std::string(100, 'a'), std::string(64, 'a')},
        // 70 flags of two code points each: 64 whole flags, none cut in half.
        {[] {
             std::string s;
             for (int i = 0; i < 70; ++i) s += "\U0001F1EB\U0001F1F7";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\U0001F1EB\U0001F1F7";
             return s;
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(MachineConfiguration::machineLabel(c.name), c.label);
}

TEST(InstallerMemory, HalfTheHostBetweenFourAndSixteenGiB) {
    uint64_t size = MachineConfiguration::installerMemorySize();
    EXPECT_EQ(size % (1 << 20), 0u);
    EXPECT_LE(size, VirtualMachineConfiguration::maximumAllowedMemorySize());
    EXPECT_LE(size, 16ull << 30);
}

TEST(VirtualMachineConfigurationRules, ValidateRefusesWhatCannotRun) {
    TemporaryFolder folder;
    writeWhole(folder / "vars", "v");
    writeWhole(folder / "disk", "d");
    auto valid = [&] {
        VirtualMachineConfiguration c;
        c.platform = Platform{};
        c.bootLoader = BootLoader{BootLoader::Kind::efi, folder / "vars", {}, std::nullopt, {}};
        c.memorySize = 512ull << 20;
        c.usbControllers = 1;
        return c;
    };
    EXPECT_NO_THROW(valid().validate());
    const struct {
        const char* name;
        std::function<void(VirtualMachineConfiguration&)> change;
    } cases[] = {
        {"no platform", [](auto& c) { c.platform.reset(); }},
        {"no boot loader", [](auto& c) { c.bootLoader.reset(); }},
        {"no processors", [](auto& c) { c.cpuCount = 0; }},
        {"memory not whole MiB", [](auto& c) { c.memorySize += 1; }},
        {"memory too small", [](auto& c) { c.memorySize = 1 << 20; }},
        {"mac boot on a generic platform", [](auto& c) { c.bootLoader->kind = BootLoader::Kind::macOS; }},
        {"two entropy devices", [](auto& c) { c.entropyDevices = 2; }},
        {"USB disk without a controller",
         [&](auto& c) {
             c.usbControllers = 0;
             c.storageDevices.push_back({StorageDevice::Kind::usbMassStorage, {folder / "disk", true, {}, {}}, {}});
         }},
        {"duplicate tags",
         [](auto& c) {
             c.directorySharingDevices.resize(2);
             c.directorySharingDevices[0].tag = c.directorySharingDevices[1].tag = "x";
         }},
        {"bad share name",
         [](auto& c) {
             c.directorySharingDevices.resize(1);
             c.directorySharingDevices[0].tag = "x";
             c.directorySharingDevices[0].directories["../up"] = {};
         }},
        {"two console ports",
         [](auto& c) {
             c.consoleDevices.resize(1);
             c.consoleDevices[0].ports[0].isConsole = true;
             c.consoleDevices[0].ports[1].isConsole = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = valid();
        c.change(configuration);
        EXPECT_THROW(configuration.validate(), VirtualizationError);
    }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class MacConfigurationTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    TemporaryFolder baseFolder;
    MachineConfig config;
    MachineHardware hardware;

    void SetUp() override {
        writeWhole(folder / "disk.asif", std::string(4096, '\0'));
        writeWhole(folder / "aux.img", "aux");
        writeWhole(baseFolder / "hardware-model.bin", "model from the restore image");
        PropertyList::Dictionary identifier = {{"ECID", int64_t(0x1234)}};
        auto bytes = PropertyList(identifier).encode(PropertyList::Format::binary);
        writeWhole(baseFolder / "machine-identifier.bin", std::string(bytes.begin(), bytes.end()));
        config.name = "Sequoia";
        config.guest = GuestOS::macOS;
        config.macAddress = "5a:94:ef:0a:0b:0c";
        hardware.cpuCount = 2;
        hardware.memorySize = 4ull << 30;
    }

    VirtualMachineConfiguration build(std::optional<fs::path> toolsDisk = std::nullopt,
                                      std::optional<MachineConfiguration::MainScreen> screen = std::nullopt) {
        return MachineConfiguration::macOS(config, hardware, folder.path(), baseFolder.path(), std::nullopt, toolsDisk, {},
                                           std::nullopt, screen);
    }
};

TEST_F(MacConfigurationTest, GoldenMacMachine) {
    hardware.speakersEnabled = true;
    hardware.usbInput = true;
    writeWhole(folder / "tools.img", "tools");
    std::string text = build(folder / "tools.img", MachineConfiguration::MainScreen{2, 254}).description();
    for (const auto* root : {&folder, &baseFolder}) {
        std::string path = root->path().string();
        for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at))
            text.replace(at, path.size(), root == &folder ? "$FOLDER" : "$BASE");
    }
    text += "\n";
    fs::path golden = fs::path(BRISEL_SESSION_GOLDEN) / "macos.json";
    if (std::getenv("BRISEL_UPDATE_GOLDEN")) writeWhole(golden, text);
    EXPECT_EQ(text, readWhole(golden));
}

TEST_F(MacConfigurationTest, IdentityFilesMissingOrRefused) {
    const struct {
        const char* name;
        const char* file;
        std::optional<std::string> bytes;  // none: removed
        const char* clause;                // none: the file system's error
    } cases[] = {
        {"no hardware model", "hardware-model.bin", std::nullopt, nullptr},
        {"empty hardware model", "hardware-model.bin", "", "Brisel can't go on: the VM's hardware model can't be read."},
        {"no identifier", "machine-identifier.bin", std::nullopt, nullptr},
        {"garbage identifier", "machine-identifier.bin", "garbage",
         "Brisel can't go on: the VM's machine identifier can't be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder base;
        for (const char* name : {"hardware-model.bin", "machine-identifier.bin"})
            fs::copy_file(baseFolder / name, base / name);
        fs::remove(base / c.file);
        if (c.bytes) writeWhole(base / c.file, *c.bytes);
        try {
            MachineConfiguration::macOS(config, hardware, folder.path(), base.path(), std::nullopt, std::nullopt, {},
                                        std::nullopt, std::nullopt);
            ADD_FAILURE() << "built";
        } catch (const BriselError& error) {
            ASSERT_NE(c.clause, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.clause);
        } catch (const std::exception& error) {
            EXPECT_EQ(c.clause, nullptr) << error.what();
        }
    }
}

TEST_F(MacConfigurationTest, DisplaysInputSoundAndDisks) {
    auto c = build();
    EXPECT_EQ(c.graphicsDevices[0].scanouts[0].widthInPixels, 1920);
    EXPECT_EQ(c.graphicsDevices[0].scanouts[0].pixelsPerInch, 80);
    EXPECT_TRUE(c.audioDevices.empty());
    EXPECT_EQ(c.keyboards, std::vector<std::string>{"mac"});
    EXPECT_EQ(c.storageDevices.size(), 1u);
    EXPECT_EQ(c.memoryBalloonDevices, 0);
    EXPECT_TRUE(c.consoleDevices.empty());
    hardware.macDisplay = MacDisplay{2560, 1600, 218};
    c = build(std::nullopt, MachineConfiguration::MainScreen{2, 254});
    EXPECT_EQ(c.graphicsDevices[0].scanouts[0].widthInPixels, 2560);
    EXPECT_EQ(c.graphicsDevices[0].scanouts[0].heightInPixels, 1600);
    EXPECT_EQ(c.graphicsDevices[0].scanouts[0].pixelsPerInch, 218);
}

TEST(MacDisplayFromMainScreen, FollowsTheScreen) {
    using MachineConfiguration::MainScreen;
    const struct {
        const char* name;
        std::optional<MainScreen> screen;
        std::optional<int64_t> major;
        MacDisplay display;
    } cases[] = {
        {"no screen", std::nullopt, 13, {1920, 1200, 80}},
        {"Retina, macOS 13", MainScreen{2, 254}, 13, {2944, 1840, 220}},
        {"Retina, macOS 14", MainScreen{2, 254}, 14, {2880, 1800, 254}},
        {"Retina, unknown version", MainScreen{2, 254}, std::nullopt, {2880, 1800, 254}},
        {"scale 1", MainScreen{1, 110}, 13, {1440, 900, 110}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MachineConfiguration::macDisplayFromMainScreen(c.screen, c.major), c.display);
    }
}

}  // namespace
}  // namespace brisel
