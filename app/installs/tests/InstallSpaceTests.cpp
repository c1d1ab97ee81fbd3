#include "app/installs/InstallSpace.h"

#include "app/installs/InstallError.h"
#include "app/installs/tests/DownloadTestSupport.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <map>
#include <system_error>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using InstallSpace::Drive;
using InstallSpace::Origin;
using InstallSpace::Volumes;

constexpr int64_t maxBytes = std::numeric_limits<int64_t>::max();

// Drives by path prefix: "/a" and "/b" clone, "/c" does not; free space per drive.
Volumes fakeVolumes(std::map<std::string, std::optional<int64_t>> free = {}) {
    auto driveOf = [](const fs::path& path) -> std::optional<std::string> {
        std::string text = path.string();
        if (text.starts_with("/unknown")) return std::nullopt;
        return text.substr(0, 2);
    };
    Volumes volumes;
    volumes.identifier = driveOf;
    volumes.free = [free, driveOf](const fs::path& path) -> std::optional<int64_t> {
        auto drive = driveOf(path);
        if (!drive) return std::nullopt;
        auto found = free.find(*drive);
        return found == free.end() ? std::optional<int64_t>(500'000'000'000) : found->second;
    };
    volumes.clones = [driveOf](const fs::path& path) { return driveOf(path) != "/c"; };
    volumes.name = [driveOf](const fs::path& path) { return "Drive " + driveOf(path).value_or("?"); };
    return volumes;
}

TEST(InstallSpace, DrivesOfANewMachine) {
    const Availability availability{.imageBytes = 6'000, .unpackBytes = 500, .diskBytes = 20'000, .scratchBytes = 0,
                                    .downloadedBytes = 1'000};
    const fs::path library = "/a/Library/Base OS", machine = "/a/Library/VMs/New.brisel", scratch = "/a/tmp";
    using Needs = std::vector<std::pair<std::string, int64_t>>;  // folder, needed
    const struct {
        const char* name;
        Origin origin;
        DownloadPlace place;
        fs::path machine;
        Needs needs;
    } cases[] = {
        {"download into the library, partial already there", {Origin::Kind::download, {}}, {DownloadPlace::Kind::baseOS, {}},
         machine, {{library.string(), 20'000 + 5'000}}},
        {"download into the library, machine on another drive", {Origin::Kind::download, {}},
         {DownloadPlace::Kind::baseOS, {}}, "/b/New.brisel", {{library.string(), 5'500}, {"/b/New.brisel", 26'000}}},
        {"download into the machine's own folder", {Origin::Kind::download, {}}, {DownloadPlace::Kind::machine, {}},
         "/c/New.brisel", {{"/c/New.brisel", 26'000}}},
        {"download into a folder on a drive that cannot clone", {Origin::Kind::download, {}},
         {DownloadPlace::Kind::folder, "/c/isos"}, machine, {{"/c/isos/", 6'500}, {machine.string(), 26'000}}},
        {"chosen file copied into the library on one cloning drive", {Origin::Kind::chosen, "/a/Downloads/x.iso"},
         {DownloadPlace::Kind::baseOS, {}}, machine, {{library.string(), 20'000}}},
        {"chosen file from a drive that cannot clone", {Origin::Kind::chosen, "/c/x.iso"}, {DownloadPlace::Kind::baseOS, {}},
         machine, {{library.string(), 26'000}}},
        {"kept image", {Origin::Kind::kept, "/a/Library/Base OS/x.iso"}, {DownloadPlace::Kind::machine, {}}, machine,
         {{machine.string(), 20'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto drives = InstallSpace::drives(availability, c.origin, c.place, library, c.machine, scratch, fakeVolumes());
        Needs found;
        for (const auto& drive : drives) found.push_back({drive.folder.string(), drive.needed});
        EXPECT_EQ(found, c.needs);
        ASSERT_FALSE(drives.empty());
        EXPECT_EQ(drives[0].isMac, drives[0].folder.string().starts_with("/a"));
    }
}

TEST(InstallSpace, ScratchAndUnknownDrives) {
    const Availability availability{.imageBytes = maxBytes, .unpackBytes = 10, .diskBytes = 5, .scratchBytes = 7,
                                    .downloadedBytes = -3};
    auto drives = InstallSpace::drives(availability, {Origin::Kind::download, {}}, {DownloadPlace::Kind::machine, {}},
                                       "/a/lib", "/unknown/m", "/b/tmp", fakeVolumes());
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].folder, "/unknown/m");
    EXPECT_EQ(drives[0].needed, maxBytes);  // saturates
    EXPECT_EQ(drives[0].free, maxBytes);    // unreadable free space means room
    EXPECT_TRUE(drives[0].hasRoom());
    EXPECT_EQ(drives[1].folder, "/b/tmp");
    EXPECT_EQ(drives[1].needed, 7);
    Drive full{"/b", maxBytes - 5, maxBytes - 1, false, "Drive /b"};
    EXPECT_FALSE(full.hasRoom());
}

TEST(InstallSpace, SentencesShowAmountsAndNeverNegativeSpace) {
    Drive mac{"/a", 20'000'000'000, 15'500'000'000, true, "Macintosh HD"};
    EXPECT_EQ(mac.note("Ubuntu 26.04"), "This Mac has 15.5 GB free, and Ubuntu 26.04 needs about 21.0 GB.");
    Drive external{"/b", 1'000, -5, false, "Spare"};
    EXPECT_EQ(external.note("Fedora 44"), "“Spare” has 0 bytes free, and Fedora 44 needs about 1.0 GB there.");
    EXPECT_EQ(mac.macNote("Windows 11"),
              "This Mac will be down to about 0 bytes free while Windows 11 installs. macOS works best with 10.0 GB or more free.");

    InstallSpace::Room room{"/b/folder", false, "Spare", fakeVolumes({{"/b", -7}})};
    auto shortage = room.shortage(maxBytes, "the download");
    ASSERT_TRUE(shortage);
    EXPECT_FALSE(shortage->isMac);
    EXPECT_EQ(shortage->message(),
              "There isn't enough space on “Spare” for the download: it needs 9.2 EB, and 0 bytes is free.");
    InstallSpace::Room unknown{"/unknown/x", true, "X", fakeVolumes()};
    EXPECT_FALSE(unknown.shortage(maxBytes, "the download"));
}

TEST(InstallSpace, WriteFailuresOnAFullOrMissingDrive) {
    testing::TemporaryFolder folder;
    auto text = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    auto full = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write"));
    auto other = std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "write"));
    InstallSpace::Room mac{folder.path(), true, "Macintosh HD", fakeVolumes()};
    InstallSpace::Room spare{folder.path(), false, "Spare", fakeVolumes()};
    InstallSpace::Room gone{folder / "unplugged", false, "Spare", fakeVolumes()};
    EXPECT_EQ(text(mac.failure(full)), "This Mac is full. Make room, then start the VM to go on.");
    EXPECT_EQ(text(spare.failure(full)), "“Spare” is full. Make room, then start the VM to go on.");
    EXPECT_EQ(text(gone.failure(full)), "“Spare” isn't connected. Connect it, then start the VM to go on.");
    EXPECT_EQ(mac.failure(other), other);
    EXPECT_NE(text(mac.failure(nullptr)).find("couldn't be saved"), std::string::npos);
}

TEST(InstallSpace, ExistingFolderAndCachedQueries) {
    testing::TemporaryFolder folder;
    EXPECT_EQ(InstallSpace::existingFolder(folder / "New.brisel/disk/x"), folder.path());
    EXPECT_EQ(InstallSpace::driveIdentifier(folder / "not yet"), InstallSpace::driveIdentifier(folder.path()));
    EXPECT_TRUE(InstallSpace::volumeFree(folder.path()).value_or(0) > 0);

    auto cached = Volumes::cached();
    EXPECT_EQ(cached.identifier(folder.path()), InstallSpace::driveIdentifier(folder.path()));
}

// A small real drive: the live queries see its free space and the sentence names it.
TEST(InstallSpace, ASmallTmpfsGivesTheShortageSentence) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    testing::TemporaryFolder folder;
    fs::path mountPoint = folder / "Spare";
    fs::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "tmpfs could not be mounted";
    auto room = InstallSpace::Room::make(mountPoint / "Base OS", folder.path());
    auto shortage = room.shortage(100'000'000, "the download");
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    ASSERT_TRUE(shortage);
    EXPECT_FALSE(room.isMac);
    EXPECT_EQ(shortage->message(),
              "There isn't enough space on “Spare” for the download: it needs 1.1 GB, and 67.1 MB is free.");
}

}  // namespace
}  // namespace brisel
