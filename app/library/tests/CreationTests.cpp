#include "app/library/Machine.h"
#include "app/library/MachineSettings.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/BaseImage.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/BriselMessage.h"
#include "platform/files/Files.h"

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

class CreationTest : public LibraryFixture {
protected:
    BaseImage base(std::optional<GuestOS> guest, const std::vector<std::string>& files) {
        BaseImage image;
        image.folder = folder() / "Base OS" / "base";
        fs::create_directories(image.folder);
        image.manifest.guest = guest;
        image.manifest.build = "25A1";
        image.manifest.version = "26.0";
        image.manifest.diskLayerID = UUID::random();
        image.manifest.write(image.folder);
        for (const auto& name : files) std::ofstream(image.folder / name) << name;
        return image;
    }
    fs::path disk() {
        fs::path file = folder() / "prepared.disk";
        std::ofstream(file) << std::string(4096, 'd');
        return file;
    }
    MachineSettings settings() {
        MachineSettings s;
        s.name = "  New VM \n";
        s.cpuCount = 4;
        s.memoryMB = 4096;
        s.diskLimitGB = 8;
        return s;
    }
};

TEST_F(CreationTest, BundlesByGuest) {
    fs::path store = folder() / "vars-resource.fd";
    std::ofstream(store) << std::string(1000, 'v');
    const struct {
        const char* name;
        std::optional<GuestOS> guest;
        std::vector<std::string> baseFiles;
        std::vector<std::string> bundleFiles;
        GuestOS configured;
    } cases[] = {
        {"no guest", std::nullopt, {"aux.img", "hardware-model.bin", "machine-identifier.bin"},
         {"disk.asif", "aux.img", "hardware-model.bin", "machine-identifier.bin"}, GuestOS::macOS},
        {"linux without its own variables", GuestOS::linux, {}, {"disk.asif", "efi-vars.bin"}, GuestOS::linux},
        {"linux", GuestOS::linux, {"efi-vars.bin"}, {"disk.asif", "efi-vars.bin"}, GuestOS::linux},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path bundle = folder() / "VMs" / (std::string(c.name) + ".brisel");
        auto machine = Machine::create(settings(), bundle, base(c.guest, c.baseFiles), disk());
        for (const auto& name : c.bundleFiles) EXPECT_TRUE(fs::exists(bundle / name)) << name;
        MachineConfig config = MachineConfigFile::read(bundle);
        EXPECT_EQ(config, machine->config());
        EXPECT_EQ(config.guest, c.configured);
        EXPECT_EQ(config.name, "New VM");
        EXPECT_EQ(config.memorySize, 4294967296ull);
        EXPECT_EQ(config.diskLimit, 8000000000);
        EXPECT_EQ(config.baseBuild, "25A1");
        EXPECT_TRUE(config.isProvisioned);
        EXPECT_FALSE(config.secureBoot);
        EXPECT_EQ(config.macAddress.size(), 17u);
        EXPECT_TRUE(BaseImage::load(bundle).has_value());
        EXPECT_EQ(machine->diskUsage(), int64_t(files::allocatedSize(bundle / "disk.asif").value_or(0)));
        if (std::string(c.name) == "linux") EXPECT_EQ(readFile(bundle / "efi-vars.bin"), "efi-vars.bin");
    }
}

TEST_F(CreationTest, WindowsVariablesAreSixtyFourMebibytes) {
    fs::path resource = folder() / "edk2-arm-vars.fd";
    std::ofstream(resource) << std::string(1000, 'v');
    fs::path vars = folder() / "vars.fd";
    Machine::makeWindowsFirmwareVariables(vars, resource);
    EXPECT_EQ(fs::file_size(vars), 67108864u);
    EXPECT_EQ(readFile(vars).substr(0, 3), "vvv");
    try {
        Machine::makeWindowsFirmwareVariables(folder() / "none.fd", folder() / "missing.fd");
        FAIL();
    } catch (const fs::filesystem_error&) {
    }
    // Without the app bundle's store a Windows bundle can't be made, and nothing is left behind.
    fs::path bundle = folder() / "VMs" / "Win.brisel";
    fs::path prepared = disk();
    try {
        Machine::create(settings(), bundle, base(GuestOS::windows, {}), prepared);
        FAIL();
    } catch (const BriselError& error) {
        EXPECT_STREQ(error.what(), "Brisel can't go on: the Windows firmware is missing from Brisel.");
    }
    EXPECT_FALSE(fs::exists(bundle));
}

TEST_F(CreationTest, AFailedCopyTakesTheMovedDiskWithTheBundle) {
    fs::path bundle = folder() / "VMs" / "Broken.brisel";
    fs::path prepared = disk();
    EXPECT_THROW(Machine::create(settings(), bundle, base(GuestOS::macOS, {"hardware-model.bin"}), prepared),
                 fs::filesystem_error);
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(prepared));
}

}  // namespace
}  // namespace brisel
