#pragma once
// A library with a stand-in machine program (it records its arguments and waits), a store, the Base
// OS catalogue and install runs that see a roomy drive.
#include "app/installs/ASIFImage.h"
#include "app/installs/MachineInstalls.h"
#include "app/installs/OSImages.h"
#include "app/installs/tests/ISOFixtures.h"
#include "app/library/Machine.h"
#include "app/library/MachineProcess.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"
#include "platform/dispatch/MainLoop.h"

#include <signal.h>

#include <fstream>

namespace brisel::testing {

class InstallRunFixture : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ASIFImage::setDiskutilPath(BRISEL_DISKUTIL);
        record = folder() / "launches.txt";
        std::filesystem::path program = folder() / "BriselMachine";
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\nexec sleep 30\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        setMachineProgramPath(program);
        std::filesystem::create_directories(paths.virtualMachines());
        store = std::make_unique<MachineStore>(paths);
        images = std::make_unique<OSImages>(paths.root);
        InstallSpace::Volumes volumes = InstallSpace::Volumes::live();
        volumes.free = [](const std::filesystem::path&) { return std::optional<int64_t>(int64_t(1) << 50); };
        installOptions.preparation.volumes = volumes;
    }
    // Makes the install runs with `installOptions` and attaches them to the store.
    void attachInstalls() {
        installs = std::make_unique<MachineInstalls>(*store, *images, installOptions);
        installs->attach();
    }
    void TearDown() override {
        for (const auto& machine : store->machines())
            if (machine->process) {
                machine->process->signal(SIGKILL);
                machine->process->reap();
            }
        installs.reset();
        images.reset();
        store.reset();
        setMachineProgramPath({});
        ASIFImage::setDiskutilPath({});
        LibraryFixture::TearDown();
    }
    // A kept Ubuntu image in the library's Base OS folder, named `name`.
    void keepUbuntu(const std::string& name) {
        OSImage image = ubuntuImage(scratch, paths.root / "Base OS" / name);
        image.isKept = true;
        writeWhole(image.folder / "image.json", image.encode());
        images->reload();
    }
    void run(dispatch::Task<void> task) {
        bool done = false;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<void>) { done = true; });
        drainUntil([&] { return done; });
        EXPECT_TRUE(done);
    }
    void drainUntil(const std::function<bool()>& ready) {
        for (int i = 0; i < 3000 && !ready(); ++i) {
            if (!dispatch::drainMain()) ::usleep(2000);
        }
    }
    // The machine program's arguments, one launch per line.
    std::string launches() {
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(record);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (!text.empty()) return text;
            ::usleep(10000);
        }
        return {};
    }

    TemporaryFolder scratch;
    std::filesystem::path record;
    std::unique_ptr<MachineStore> store;
    std::unique_ptr<OSImages> images;
    MachineInstalls::Options installOptions;
    std::unique_ptr<MachineInstalls> installs;
};

}  // namespace brisel::testing
