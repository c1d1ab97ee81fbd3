#include "app/library/MachineLimits.h"
#include "app/library/MachineSettings.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/BaseImage.h"
#include "shared/model/MachineConfig.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t gib = uint64_t(1) << 30;

// A host whose facts the test chooses; free space comes from a value the test sets.
std::optional<uint64_t> testFreeSpace;
HostFacts host(int64_t cores, uint64_t memory) {
    HostFacts facts;
    facts.activeProcessorCount = cores;
    facts.physicalMemory = memory;
    facts.minimumAllowedCPUCount = 1;
    facts.maximumAllowedCPUCount = 64;
    facts.minimumAllowedMemorySize = 128ull << 20;
    facts.maximumAllowedMemorySize = 1ull << 40;
    facts.freeSpace = [](const fs::path&) { return testFreeSpace; };
    return facts;
}

BaseImage base(std::optional<GuestOS> guest) {
    BaseImage image;
    image.folder = "/base";
    image.manifest.guest = guest;
    return image;
}

TEST(MachineLimitsTest, FollowTheBaseAndTheHost) {
    HostFacts mac = host(10, 16 * gib);
    MachineLimits macOS = MachineLimits::make(base(GuestOS::macOS), 0, false, mac);
    EXPECT_EQ(macOS.cpu, (InclusiveRange{2, 10}));
    EXPECT_EQ(macOS.memoryMB, (InclusiveRange{4096, 12288}));
    EXPECT_EQ(macOS.guestDiskGB, 137);
    EXPECT_EQ(macOS.diskGB, (InclusiveRange{40, 137}));
    EXPECT_EQ(macOS.hostMemoryGB, 16);
    EXPECT_FALSE(macOS.memoryInWholeGB);
    EXPECT_EQ(MachineLimits::make(base(std::nullopt), 0, false, mac).diskGB, (InclusiveRange{40, 137}));
    EXPECT_EQ(MachineLimits::make(base(GuestOS::linux), 0, false, mac).diskGB, (InclusiveRange{20, 137}));

    BaseImage windows = base(GuestOS::windows);
    windows.manifest.minimumMemorySize = 3 * gib + 1;
    MachineLimits w = MachineLimits::make(windows, 0, false, mac);
    EXPECT_TRUE(w.memoryInWholeGB);
    EXPECT_EQ(w.memoryMB.lower, 4096);

    MachineLimits terminal = MachineLimits::make(base(GuestOS::linux), 0, true, mac);
    EXPECT_EQ(terminal.cpu.lower, 1);
    EXPECT_EQ(terminal.memoryMB.lower, 512);

    // A disk that already holds more than the base's size widens the range upward.
    EXPECT_EQ(MachineLimits::make(base(GuestOS::linux), 150000000001ull, false, mac).diskGB, (InclusiveRange{137, 152}));

    // A host smaller than the base's wishes still gives ranges whose lower bound is not above the upper.
    BaseImage big = base(GuestOS::macOS);
    big.manifest.minimumCPUCount = 8;
    big.manifest.minimumMemorySize = 32 * gib;
    MachineLimits small = MachineLimits::make(big, 0, false, host(4, 8 * gib));
    EXPECT_EQ(small.cpu, (InclusiveRange{8, 8}));
    EXPECT_EQ(small.memoryMB, (InclusiveRange{32768, 32768}));
}

TEST(MachineLimitsTest, MemoryRoundingAndChoices) {
    EXPECT_EQ(MachineLimits::roundMemoryMB(5000, 2048, 16384, false), 5120);
    EXPECT_EQ(MachineLimits::roundMemoryMB(5000, 2048, 16384, true), 5120);
    EXPECT_EQ(MachineLimits::roundMemoryMB(4608, 2048, 16384, true), 5120);  // a half rounds away from zero
    EXPECT_EQ(MachineLimits::roundMemoryMB(100, 2048, 16384, false), 2048);
    EXPECT_EQ(MachineLimits::roundMemoryMB(99999, 2048, 16000, false), 16000);

    std::vector<int64_t> expected = {512, 768, 1024, 1280, 1536, 1792, 2048, 3072, 4096, 5120, 6144, 7168, 8192};
    EXPECT_EQ(MachineLimits::memoryChoices(512, 8192, false), expected);
    EXPECT_EQ(MachineLimits::memoryChoices(1024, 4096, true), (std::vector<int64_t>{1024, 2048, 3072, 4096}));
    EXPECT_EQ(MachineLimits::memoryChoices(2048, 2048, false), (std::vector<int64_t>{2048}));
    EXPECT_EQ(MachineLimits::memoryChoices(4096, 2048, false), (std::vector<int64_t>{2048}));
    EXPECT_EQ(MachineLimits::memoryChoices(2048, 5000, false), (std::vector<int64_t>{2048, 3072, 4096, 5000}));
}

TEST(MachineLimitsTest, MemoryTexts) {
    const struct {
        const char* typed;
        std::optional<int64_t> megabytes;
    } cases[] = {
        {"1.024", 1024},          // a group separator, not a decimal point
        {"1,5 GB", 1536},
        {"512 m", 512},
        {"512M", 512},
        {"4096", 4096},
        {"8", 8192},
        {"16", 16384},
        {"17", 17},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"8\u00A0192", 8192},     // no-break space between digit groups
        {"8\u202F192 MB", 8192},  // narrow no-break space
        {"8\u2019192", 8192},
        {"1,048,576 m", 1048576},
        {"99999999999999", 100000000},
        {"2.5 g", 2560},
        {"12 GB of RAM", 12288},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(parseMemoryMB(c.typed, 16), c.megabytes);
    }
    EXPECT_EQ(byteCountText(512), "512 MB");
    EXPECT_EQ(byteCountText(4096), "4 GB");
    EXPECT_EQ(byteCountText(1536), "1.5 GB");
    EXPECT_EQ(byteCountText(0), "Zero MB");
}

TEST(MachineLimitsTest, MemoryTextsSurviveLongInput) {
    std::string pasted(200000, '1');
    pasted += " GB";
    EXPECT_EQ(parseMemoryMB(pasted, 16), 100000000);
    std::string separators;
    for (int i = 0; i < 5000; ++i) separators += "1,000,";
    EXPECT_TRUE(parseMemoryMB(separators, 16).has_value());
}

class MachineSettingsTest : public testing::LibraryFixture {};

TEST_F(MachineSettingsTest, NewMachineProposals) {
    MachineLimits wide;
    wide.cpu = {1, 64};
    wide.memoryMB = {512, 1 << 20};
    wide.diskGB = {20, 1000};
    const struct {
        int64_t cores;
        int64_t cpus;
    } cpuCases[] = {{4, 2}, {12, 6}, {64, 16}};
    for (const auto& c : cpuCases) {
        SCOPED_TRACE(c.cores);
        EXPECT_EQ(MachineSettings::forNewMachine("n", wide, false, host(c.cores, 64 * gib)).cpuCount, c.cpus);
    }
    const struct {
        std::optional<uint64_t> free;
        InclusiveRange disk;
        int64_t proposed;
    } diskCases[] = {
        {1000000000000ull, {20, 1000}, 512}, {100000000000ull, {20, 1000}, 80}, {30000000000ull, {20, 1000}, 20},
        {1000000000000ull, {40, 137}, 137},  {std::nullopt, {20, 1000}, 512},
    };
    for (const auto& c : diskCases) {
        testFreeSpace = c.free;
        MachineLimits limits = wide;
        limits.diskGB = c.disk;
        EXPECT_EQ(MachineSettings::forNewMachine("n", limits, false, host(8, 32 * gib)).diskLimitGB, c.proposed);
    }
    testFreeSpace.reset();
    // Half of 32 GiB is capped at 16 GiB.
    EXPECT_EQ(MachineSettings::forNewMachine("n", wide, false, host(8, 32 * gib)).memoryMB, 16384);

    MachineLimits terminalLimits = MachineLimits::make(base(GuestOS::linux), 0, true, host(8, 32 * gib));
    EXPECT_LE(NewMachineHardware::suggested(base(GuestOS::linux), terminalLimits, true, host(8, 32 * gib)).memoryMB,
              4096);
    EXPECT_TRUE(NewMachineHardware::suggested(base(GuestOS::windows), wide, false, host(8, 32 * gib)).gpuAcceleration);
    EXPECT_FALSE(NewMachineHardware::suggested(base(GuestOS::windows), wide, true, host(8, 32 * gib)).gpuAcceleration);
}

TEST_F(MachineSettingsTest, TheDownloadsFolderIsSharedOnlyWhenAskedAndPresent) {
    MachineLimits limits = MachineLimits::make(base(GuestOS::linux), 0, false, host(8, 32 * gib));
    fs::path downloads = folder() / "Downloads";
    EXPECT_TRUE(MachineSettings::forNewMachine("n", limits, true, host(8, 32 * gib), downloads).sharedFolders.empty());
    fs::create_directories(downloads);
    auto shared = MachineSettings::forNewMachine("n", limits, true, host(8, 32 * gib), downloads).sharedFolders;
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].name, "Downloads");
    EXPECT_EQ(shared[0].path, downloads.string());
    EXPECT_FALSE(shared[0].isReadOnly);
    EXPECT_TRUE(MachineSettings::forNewMachine("n", limits, false, host(8, 32 * gib), downloads).sharedFolders.empty());
}

TEST_F(MachineSettingsTest, ReadFromAConfig) {
    MachineConfig linux = config("L");
    linux.direct3D12 = true;
    linux.memorySize = (3ull << 30) + 5;
    linux.diskLimit = 64999999999;
    MachineSettings settings(linux);
    EXPECT_FALSE(settings.direct3D12);
    EXPECT_FALSE(settings.liveNetwork);
    EXPECT_EQ(settings.memoryMB, 3072);
    EXPECT_EQ(settings.diskLimitGB, 64);
    EXPECT_TRUE(settings.agentInternet);
    EXPECT_EQ(settings.agentStartCommand, "");

    MachineConfig windows = config("W", 0, GuestOS::windows);
    windows.agentOS = AgentOSSetup{false, "claude"};
    MachineSettings w(windows);
    EXPECT_TRUE(w.direct3D12);
    EXPECT_TRUE(w.liveNetwork);
    EXPECT_FALSE(w.agentInternet);
    EXPECT_EQ(w.agentStartCommand, "claude");
    EXPECT_EQ(MachineSettings(windows), w);
}

SharedFolder share(const std::string& name, UUID id = UUID::random()) {
    SharedFolder folder;
    folder.id = id;
    folder.name = name;
    folder.path = "/home/u/" + name;
    return folder;
}

TEST_F(MachineSettingsTest, SharedFolderChecks) {
    UUID work = UUID::random();
    const struct {
        const char* name;
        std::vector<SharedFolder> saved;
        std::vector<SharedFolder> edited;
        std::vector<std::string> kept;
        std::optional<std::string> problem;
    } cases[] = {
        {"two new named Work", {}, {share("Work"), share("Work")}, {"Work"},
         "Two shared folders are named \u201CWork\u201D. Rename one of them."},
        {"an edit to a bad name goes back", {share("Work", work)}, {share("a/b", work)}, {"Work"},
         "\u201Ca/b\u201D can't be used as a shared folder name. Avoid characters like / and :."},
        {"edited first wins", {share("Work", work)}, {share("Docs", work), share("Docs")}, {"Docs"},
         "Two shared folders are named \u201CDocs\u201D. Rename one of them."},
        {"new first wins, the edit goes back", {share("Work", work)}, {share("Docs"), share("Docs", work)},
         {"Docs", "Work"}, "Two shared folders are named \u201CDocs\u201D. Rename one of them."},
        {"unchanged names stay", {share("A", work)}, {share("A", work), share("B")}, {"A", "B"}, std::nullopt},
        {"a leading blank is refused", {}, {share(" A")}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineSettings settings;
        settings.sharedFolders = c.edited;
        auto [kept, problem] = MachineSettings::checkSharedFolders(c.saved, settings);
        std::vector<std::string> names;
        for (const auto& f : kept) names.push_back(f.name);
        EXPECT_EQ(names, c.kept);
        if (std::string(c.name) != "a leading blank is refused") EXPECT_EQ(problem, c.problem);
        else EXPECT_TRUE(problem.has_value());
    }
    // The folder that went back keeps its other edits.
    MachineSettings settings;
    SharedFolder edited = share("a:b", work);
    edited.isReadOnly = true;
    settings.sharedFolders = {edited};
    auto [kept, problem] = MachineSettings::checkSharedFolders({share("Work", work)}, settings);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "Work");
    EXPECT_TRUE(kept[0].isReadOnly);
}

TEST_F(MachineSettingsTest, ForwardedPortChecks) {
    MachineSettings settings;
    settings.forwardedPorts = {{UUID::random(), 8080, 80}, {UUID::random(), 8080, 81}, {UUID::random(), 0, 22},
                               {UUID::random(), 9000, 80}};
    auto [kept, problem] = MachineSettings::checkForwardedPorts(settings);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].guestPort, 80);
    EXPECT_EQ(kept[1].hostPort, 9000);  // guest ports may repeat
    EXPECT_EQ(problem, "This Mac's port 8080 is forwarded twice. Change one of them.");
    settings.forwardedPorts = {{UUID::random(), 22, 0}, {UUID::random(), 1, 1}, {UUID::random(), 1, 2}};
    EXPECT_EQ(MachineSettings::checkForwardedPorts(settings).second, "Enter a port from 1 to 65535.");
}

TEST_F(MachineSettingsTest, ValidatedPutsBackWhatFailsAndKeepsTheRest) {
    MachineConfig saved = config("Saved");
    saved.account.name = "anna";
    saved.isTerminalOnly = true;
    MachineSettings edited(saved);
    edited.name = "   ";
    edited.gpuAcceleration = true;
    edited.cpuCount = 6;
    edited.account.name = "Bad Name!";
    edited.display = FixedDisplay{100, 100, 1};
    auto [result, problems] = edited.validated(saved, 26);
    EXPECT_EQ(result.name, "Saved");
    EXPECT_EQ(problems.name, "Enter a name for the virtual machine.");
    EXPECT_FALSE(result.gpuAcceleration);
    EXPECT_EQ(result.cpuCount, 6);
    EXPECT_EQ(result.account.name, "anna");
    EXPECT_TRUE(problems.account.has_value());
    EXPECT_EQ(result.display, saved.display);
    EXPECT_FALSE(problems.sharedFolders);

    edited.name = "New ";
    saved.isProvisioned = true;
    auto [kept, none] = edited.validated(saved, 26);
    EXPECT_EQ(kept.name, "New ");
    EXPECT_EQ(kept.account.name, "Bad Name!");  // a provisioned account is not checked again
    EXPECT_EQ(none, SettingsProblems{});

    // macOS guests: the provisioning check of newer hosts refuses an account without a user name; the
    // random password that stands in for an empty one is never kept.
    MachineConfig mac = config("M", 0, GuestOS::macOS);
    mac.account = {"anna", "Anna", "", true, false};
    MachineSettings macSettings(mac);
    macSettings.account.name = "";
    auto [macResult, macProblems] = macSettings.validated(mac, 27);
    EXPECT_EQ(macResult.account, mac.account);
    EXPECT_EQ(macProblems.account, "The account needs a user name.");
    macSettings.account.name = "bob";
    auto [accepted, acceptedProblems] = macSettings.validated(mac, 27);
    EXPECT_EQ(accepted.account.name, "bob");
    EXPECT_EQ(accepted.account.password, "");
    EXPECT_FALSE(acceptedProblems.account);
    macSettings.account.name = "";
    EXPECT_FALSE(macSettings.validated(mac, 26).second.account);
}

TEST_F(MachineSettingsTest, HardwareAndNetworkMode) {
    MachineSettings settings;
    settings.cpuCount = 4;
    settings.memoryMB = 2048;
    settings.gpuAcceleration = false;
    settings.direct3D12 = true;
    settings.ownNetwork = NetworkChoice{NetworkMode::hostOnly, std::nullopt};
    MachineHardware hardware = settings.hardware();
    EXPECT_EQ(hardware.memorySize, 2048ull << 20);
    EXPECT_FALSE(hardware.direct3D12);
    EXPECT_EQ(hardware.localNetwork, false);

    NetworkChoice::saveDefault({NetworkMode::bridged, "eth1"});
    MachineSettings fresh;
    fresh.setNetworkMode(NetworkMode::shared);
    EXPECT_EQ(fresh.ownNetwork, (NetworkChoice{NetworkMode::shared, "eth1"}));
    MachineSettings own;
    own.ownNetwork = NetworkChoice{NetworkMode::bridged, "eth2"};
    own.setNetworkMode(NetworkMode::hostOnly);
    EXPECT_EQ(own.ownNetwork, (NetworkChoice{NetworkMode::hostOnly, "eth2"}));
    MachineSettings shared;
    shared.ownNetwork = NetworkChoice{NetworkMode::shared, std::nullopt};
    shared.setNetworkMode(NetworkMode::bridged);
    EXPECT_EQ(shared.ownNetwork, (NetworkChoice{NetworkMode::bridged, std::nullopt}));
}

}  // namespace
}  // namespace brisel
