#include "app/installs/NewInstall.h"

#include "app/installs/tests/InstallRunFixture.h"
#include "app/library/MachineLimits.h"
#include "shared/model/BaseManifest.h"
#include "shared/model/WindowsUserName.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class NewInstallTest : public testing::InstallRunFixture {
protected:
    void SetUp() override {
        InstallRunFixture::SetUp();
        host.activeProcessorCount = 8;
        host.physicalMemory = 16ull << 30;
        host.minimumAllowedCPUCount = 1;
        host.maximumAllowedCPUCount = 8;
        host.minimumAllowedMemorySize = 1ull << 30;
        host.maximumAllowedMemorySize = 16ull << 30;
        host.freeSpace = [](const fs::path&) { return std::optional<uint64_t>(uint64_t(1) << 42); };
        neighbours.host = &host;
    }
    InstallRequest request(const std::string& name, OSImageSource source) {
        InstallRequest r;
        r.name = name;
        r.source = std::move(source);
        r.userName = "ada";
        r.password = "secret";
        return r;
    }
    std::string failure(const InstallRequest& r) {
        try {
            prepareInstall(*store, *images, r, neighbours);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    HostFacts host;
    InstallNeighbours neighbours;
};

TEST_F(NewInstallTest, AKeptImageMakesAPendingMachineWhoseRunInstallsIt) {
    keepUbuntu("Ubuntu 26.04.1");
    attachInstalls();
    auto r = request("  Dev Box \n", OSImageSource::image("Ubuntu 26.04.1"));
    r.installsUpdates = true;
    auto machine = prepareInstall(*store, *images, r, neighbours);
    EXPECT_EQ(machine->config().name, "Dev Box");
    EXPECT_EQ(machine->folder(), paths.virtualMachines() / "Dev Box.brisel");
    EXPECT_EQ(store->machines().size(), 1u);
    auto installation = machine->config().installation;
    ASSERT_TRUE(installation);
    EXPECT_EQ(installation->source, "Ubuntu 26.04.1");
    EXPECT_EQ(installation->installsUpdates, true);
    EXPECT_FALSE(installation->installerPlace);
    EXPECT_EQ(machine->config().account.name, "ada");
    EXPECT_FALSE(machine->config().isProvisioned);
    EXPECT_EQ(BaseManifest::read(machine->folder()).diskSize, 1'000'000'000'000);
    // The run follows in the background and ends with the installer recorded.
    drainUntil([&] { return machine->config().installation && machine->config().installation->installer; });
    EXPECT_EQ(machine->config().installation->installer, "install.iso");
}

TEST_F(NewInstallTest, ChecksFailInTheirOrderAndLeaveNothing) {
    keepUbuntu("Ubuntu 26.04.1");
    auto spaces = request("   ", OSImageSource::image("Ubuntu 26.04.1"));
    EXPECT_EQ(failure(spaces), "Enter a name for the virtual machine.");
    auto unknown = request("X", OSImageSource::image("Nothing Kept"));
    EXPECT_EQ(failure(unknown), "Brisel doesn't know what that file installs. Choose it again.");
    auto popOS = request("X", OSImageSource::download(Download::popOS));
    popOS.terminalOnly = true;
    EXPECT_NE(failure(popOS).find(" can't be installed without a desktop."), std::string::npos) << failure(popOS);
    EXPECT_EQ(failure(popOS).rfind("Pop!_OS", 0), 0u) << failure(popOS);
    auto badUser = request("X", OSImageSource::image("Ubuntu 26.04.1"));
    badUser.userName = "Root User";
    EXPECT_FALSE(failure(badUser).empty());
    auto noPassword = request("X", OSImageSource::image("Ubuntu 26.04.1"));
    noPassword.password.clear();
    EXPECT_EQ(failure(noPassword), "Enter a password.");
    EXPECT_TRUE(store->machines().empty());
    std::error_code error;
    EXPECT_TRUE(!fs::exists(paths.virtualMachines(), error) || fs::is_empty(paths.virtualMachines()));
}

TEST_F(NewInstallTest, TerminalOnlyPicksTheEditionAndDropsDesktopHardware) {
    auto ubuntu = request("U", OSImageSource::download(Download::ubuntu));
    ubuntu.terminalOnly = true;
    ubuntu.gpuAcceleration = true;
    ubuntu.cpuCount = 64;
    ubuntu.memoryMB = 3000;
    ubuntu.diskLimitGB = 1;
    auto machine = prepareInstall(*store, *images, ubuntu, neighbours);
    EXPECT_EQ(machine->config().installation->source, OSImageSource::download(Download::ubuntuServer).key());
    EXPECT_TRUE(machine->config().isTerminalOnly);
    EXPECT_FALSE(machine->config().gpuAcceleration);
    EXPECT_FALSE(machine->config().speakersEnabled);
    EXPECT_FALSE(machine->config().microphoneEnabled);
    EXPECT_EQ(machine->config().cpuCount, 8) << "clamped to the host";
    EXPECT_EQ(machine->config().memorySize % (1ull << 20), 0u);
    EXPECT_GT(machine->config().diskLimit, 1'000'000'000) << "clamped up to the smallest disk";
    auto fedora = request("F", OSImageSource::download(Download::fedora43));
    fedora.terminalOnly = true;
    auto second = prepareInstall(*store, *images, fedora, neighbours);
    EXPECT_EQ(second->config().installation->source, OSImageSource::download(Download::fedora43).key());
    EXPECT_TRUE(second->config().isTerminalOnly);
    auto server = request("S", OSImageSource::download(Download::ubuntuServer));
    auto third = prepareInstall(*store, *images, server, neighbours);
    EXPECT_TRUE(third->config().isTerminalOnly) << "Ubuntu Server is terminal-only anyway";
}

TEST_F(NewInstallTest, WindowsAccountsFollowSetupsRules) {
    auto windows = request("W", OSImageSource::download(Download::windows));
    windows.userName = "ada ";
    auto machine = prepareInstall(*store, *images, windows, neighbours);
    EXPECT_EQ(machine->config().account.name, "ada");
    EXPECT_TRUE(machine->config().secureBoot);
    EXPECT_TRUE(machine->config().hardwareID);
    EXPECT_FALSE(machine->config().installation->installsUpdates) << "only Linux installs carry it";
    windows.password.clear();
    EXPECT_EQ(failure(windows), "Enter a password.");
    const struct {
        const char* name;
        std::optional<std::string> problem;
    } names[] = {
        {"", "Enter a user name."},
        {"abcdefghijklmnopqrstu", "A Windows user name can have at most 20 characters."},
        {"abcdefghijklmnopqrst", std::nullopt},
        {"a@b", "A Windows user name can't contain \" / \\ [ ] : ; | = , + * ? < > or @."},
        {"Administrator", "Windows keeps \u201cAdministrator\u201d for itself. Choose another user name."},
        {"J\u00f6rg", std::nullopt},
    };
    for (const auto& c : names) EXPECT_EQ(windowsUserNameProblem(c.name), c.problem) << c.name;
}

}  // namespace
}  // namespace brisel
