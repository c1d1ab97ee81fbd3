#include "app/installs/AnswersDisk.h"

#include "app/installs/LinuxMediaAnswers.h"
#include "foundation/AtomicFile.h"
#include "foundation/PrivateFolder.h"
#include "foundation/UUID.h"

namespace brisel::LinuxMedia {

namespace fs = std::filesystem;

AnswerFiles answerFiles(LinuxDistribution distribution, std::string_view version, bool installsUpdates, bool isTerminal,
                        int64_t diskSize) {
    switch (distribution) {
    case LinuxDistribution::ubuntu:
        return {{{"meta-data", "instance-id: brisel-base\n"},
                 {"user-data", autoinstall(installsUpdates, isTerminal, linuxNeedsLiveKernel(distribution, version, isTerminal))}},
                "CIDATA",
                "Ubuntu"};
    case LinuxDistribution::fedora:
    case LinuxDistribution::centOS:
        return {{{"ks.cfg", kickstart(distribution, version, installsUpdates, isTerminal)}},
                "OEMDRV",
                distribution == LinuxDistribution::fedora ? "Fedora" : "CentOS Stream"};
    case LinuxDistribution::popOS: return {{{"install.sh", popOSInstallScript(installsUpdates)}}, "BRISELSETUP", "Pop!_OS"};
    case LinuxDistribution::kali:
        return {{{"preseed.cfg", kaliPreseed(installsUpdates, isTerminal)}, {"install.sh", kaliInstallScript(isTerminal)}},
                "BRISELSETUP",
                "Kali Linux"};
    case LinuxDistribution::briselOS:
        return {{{"preseed.cfg", briselOSPreseed(installsUpdates)}, {"install.sh", briselOSInstallScript()}},
                "BRISELSETUP",
                "Brisel OS"};
    case LinuxDistribution::omarchy:
        return {{{"user_configuration.json", archinstallConfiguration(diskSize)},
                 {"defer-provisioning", ""},
                 {"user_encrypt_installation.txt", "false\n"},
                 {"meta-data", "instance-id: brisel-omarchy-install\n"},
                 {"user-data", omarchyUserData()},
                 {"brisel-install.sh", omarchyInstallScript()}},
                "CIDATA",
                "Omarchy"};
    }
    return {};
}

void makeAnswersDisk(const fs::path& destination, LinuxDistribution distribution, std::string_view version,
                     bool installsUpdates, bool isTerminal, int64_t diskSize, const fs::path& temporaryParent) {
    const AnswerFiles answers = answerFiles(distribution, version, installsUpdates, isTerminal, diskSize);
    const fs::path folder = temporaryParent / ("Brisel-linux-answers-" + UUID::random().string());
    fs::create_directories(folder);
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{folder};
    for (const auto& [name, contents] : answers.files) writeFileAtomically(folder / name, contents);
    makeDiskImage(destination, folder, answers.label,
                  "the answers for the " + answers.installerName + " installer couldn't be made");
}

void makeAnswersDisk(const fs::path& destination, LinuxDistribution distribution, std::string_view version,
                     bool installsUpdates, bool isTerminal, int64_t diskSize) {
    makeAnswersDisk(destination, distribution, version, installsUpdates, isTerminal, diskSize, scratchFolder());
}

}  // namespace brisel::LinuxMedia
