#include "platform/workspace/AppActivation.h"
#include "platform/workspace/MountTable.h"
#include "platform/workspace/Trash.h"
#include "platform/workspace/UserFolders.h"
#include "platform/workspace/Volumes.h"

#include "foundation/tests/FuzzReplay.h"
#include "platform/files/tests/BtrfsLoopMount.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace workspace {
namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string& name) {
    fs::path folder = fs::path(::testing::TempDir()) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

const char* sample =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "40 28 8:17 /backups /media/usb\\040drive rw,noexec,nosuid - vfat /dev/sdb1 rw\n"
    "41 40 0:50 / /media/usb\\040drive/inner rw - tmpfs tmpfs rw\n"
    "garbage line\n"
    "42 28 x:1 / /bad rw - ext4 /dev/x rw\n";

TEST(MountTable, ParsesTheKernelsLinesAndSkipsOthers) {
    MountTable table = MountTable::parse(sample);
    ASSERT_EQ(table.mounts().size(), 4u);
    const Mount& usb = table.mounts()[2];
    EXPECT_EQ(usb.mountPoint, fs::path("/media/usb drive"));
    EXPECT_EQ(usb.root, fs::path("/backups"));
    EXPECT_EQ(usb.device, makedev(8, 17));
    EXPECT_EQ(usb.fileSystemType, "vfat");
    EXPECT_NE(std::find(usb.options.begin(), usb.options.end(), "noexec"), usb.options.end());
}

TEST(MountTable, FindsTheInnermostMount) {
    MountTable table = MountTable::parse(sample);
    const struct { const char* path; const char* mountPoint; } cases[] = {
        {"/media/usb drive/vms/a.brisel", "/media/usb drive"},
        {"/media/usb drive/inner/x", "/media/usb drive/inner"},
        {"/media/usb drivex/y", "/"},
        {"/home/me", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto mount = table.mountOf(c.path);
        ASSERT_TRUE(mount);
        EXPECT_EQ(mount->mountPoint, fs::path(c.mountPoint));
    }
    EXPECT_EQ(volumeType("/media/usb drive/vms", table), "vfat");
}

TEST(Bookmark, RefusesBytesThatAreNotOurs) {
    BookmarkParts parts{"1234-ABCD", "/Virtual Machines"};
    auto bytes = encodeBookmark(parts);
    auto back = decodeBookmark(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pathInVolume, parts.pathInVolume);
    std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 1);
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    const struct { const char* name; std::vector<uint8_t> bytes; } cases[] = {
        {"empty", {}},
        {"truncated", truncated},
        {"trailing byte", longer},
        {"relative path", encodeBookmark({"u", "relative"})},
        {"dot-dot", encodeBookmark({"u", "/a/../../etc"})},
        {"no uuid", encodeBookmark({"", "/a"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeBookmark(c.bytes));
        EXPECT_FALSE(resolveBookmark(c.bytes));
    }
}

TEST(Bookmark, FindsAFolderOnItsVolumeWhereverItIsMounted) {
    files::testing::BtrfsLoopMount volume;
    if (!volume.available()) GTEST_SKIP() << volume.reason();
    fs::create_directories(volume.path() / "VMs" / "inner");
    auto bookmark = makeBookmark(volume.path() / "VMs");
    ASSERT_TRUE(bookmark) << "the loop volume has a UUID";
    EXPECT_EQ(resolveBookmark(*bookmark), volume.path() / "VMs");
    // The same volume mounted a second time elsewhere (as a drive on another mount point would be),
    // with the first mount gone from the table the lookup is given.
    fs::path second = freshFolder("bookmark-second-mount");
    MountTable table = MountTable::current();
    auto mount = table.mountOf(volume.path());
    ASSERT_TRUE(mount);
    std::string text = "90 1 " + std::to_string(major(mount->device)) + ":" + std::to_string(minor(mount->device)) +
                       " / " + second.string() + " rw - btrfs " + mount->source + " rw\n";
    ASSERT_EQ(::mount(volume.path().c_str(), second.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(resolveBookmark(*bookmark, MountTable::parse(text)), second / "VMs");
    ::umount(second.c_str());
    fs::remove_all(volume.path() / "VMs");
    EXPECT_FALSE(resolveBookmark(*bookmark));
}

TEST(Bookmark, NoneForAVolumeWithoutUUID) {
    if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::path folder = freshFolder("bookmark-tmpfs");
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0);
    EXPECT_FALSE(makeBookmark(folder));
    EXPECT_EQ(volumeName(folder), "bookmark-tmpfs");
    EXPECT_EQ(volumeIsInternal(folder), std::nullopt);  // no block device
    EXPECT_FALSE(sameVolume(folder, folder.parent_path()));
    EXPECT_TRUE(sameVolume(folder, folder));
    ::umount(folder.c_str());
}

std::string trashList(const fs::path& home) {
    if (std::system("command -v trash-list >/dev/null 2>&1") != 0) return "(no trash-list)";
    fs::path out = home / "list.txt";
    std::string command = "HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / ".local/share").string() +
                          "' trash-list > '" + out.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return "(trash-list failed)";
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Trash, MovesItemsToTheHomeTrashWithTheirInfo) {
    fs::path home = freshFolder("trash-home");
    TrashPlaces places{home, ::getuid()};
    fs::create_directories(home / "vms" / "A b.brisel");
    fs::create_directories(home / "other" / "A b.brisel");
    fs::path first = moveToTrash(home / "vms" / "A b.brisel", places);
    fs::path second = moveToTrash(home / "other" / "A b.brisel", places);
    EXPECT_FALSE(fs::exists(home / "vms" / "A b.brisel"));
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(second));
    EXPECT_TRUE(isInTrash(first, places));
    EXPECT_FALSE(isInTrash(home / "vms", places));
    std::ifstream info(home / ".local/share/Trash/info/A b.brisel.trashinfo");
    std::string text((std::istreambuf_iterator<char>(info)), {});
    EXPECT_NE(text.find("Path=" + (home / "vms").string() + "/A%20b.brisel\n"), std::string::npos) << text;
    std::string listed = trashList(home);
    if (listed.rfind("(", 0) != 0) {
        EXPECT_NE(listed.find((home / "vms" / "A b.brisel").string()), std::string::npos) << listed;
        EXPECT_NE(listed.find((home / "other" / "A b.brisel").string()), std::string::npos) << listed;
    }
    EXPECT_THROW(moveToTrash(home / "missing", places), std::system_error);
}

TEST(Trash, ItemsOnAnotherVolumeGoToThatVolumesTrash) {
    if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::path home = freshFolder("trash-home-2");
    fs::path drive = freshFolder("trash-drive");
    ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=1m"), 0);
    fs::create_directories(drive / "VMs" / "x.brisel");
    TrashPlaces places{home, 1234};
    fs::path trashed = moveToTrash(drive / "VMs" / "x.brisel", places);
    EXPECT_EQ(trashed, drive / ".Trash-1234" / "files" / "x.brisel");
    EXPECT_TRUE(isInTrash(trashed, places));
    std::ifstream info(drive / ".Trash-1234" / "info" / "x.brisel.trashinfo");
    std::string text((std::istreambuf_iterator<char>(info)), {});
    EXPECT_NE(text.find("Path=VMs/x.brisel\n"), std::string::npos) << text;
    ::umount2(drive.c_str(), MNT_DETACH);
}

TEST(Workspace, SavedFuzzInputs) {
    brisel::testing::replayFuzzInputs(BRISEL_WORKSPACE_FUZZ_INPUTS,
                                      {{"mountinfo", fuzzMountTable}, {"bookmark", fuzzBookmark}, {"activation", fuzzActivationEvent}});
}

}  // namespace
}  // namespace workspace

#include "platform/workspace/AppActivation.h"

#include <sys/stat.h>

#include <thread>

namespace workspace {
namespace {

TEST(Activation, ARunningInstanceActsOnADeliveryAndAcknowledgesIt) {
    fs::path folder = freshFolder("activation-private");
    ::chmod(folder.c_str(), 0700);
    std::vector<ActivationEvent> received;
    ActivationListener listener([&](const ActivationEvent& event) { received.push_back(event); }, folder);
    ActivationEvent open{ActivationEvent::Kind::open, {"/a/B.brisel", "/c d/e.briselvm"}};
    bool delivered = false;
    std::thread starter([&] { delivered = deliverActivation(::getpid(), open, std::chrono::seconds(5), folder); });
    for (int i = 0; i < 500 && received.empty(); ++i) {
        listener.serve();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    starter.join();
    EXPECT_TRUE(delivered);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], open);
    // Nobody listens for another process: the delivery fails at once.
    EXPECT_FALSE(deliverActivation(::getpid() + 100000, open, std::chrono::seconds(5), folder));
}

TEST(Activation, MessagesOfOthersAreRefused) {
    const char* cases[] = {"", "{}", "[]", "{\"event\":\"quit\"}", "{\"event\":\"open\",\"paths\":[1]}",
                           "{\"event\":\"open\",\"paths\":\"x\"}"};
    for (const char* text : cases) EXPECT_FALSE(decodeActivationEvent(text)) << text;
    auto event = decodeActivationEvent("{\"event\":\"show main window\"}");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, ActivationEvent::Kind::showMainWindow);
}

TEST(UserFolders, DownloadsFollowsTheDesktopsFile) {
    fs::path home = fs::path(::testing::TempDir()) / "user-folders-home";
    fs::remove_all(home);
    fs::create_directories(home / ".config");
    EXPECT_EQ(downloadsFolder(home), home / "Downloads");
    const struct {
        const char* line;
        fs::path expected;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", home / "Fetched"},
        {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/srv/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
        {"XDG_DOWNLOAD_DIR=\"relative\"", home / "Downloads"},
        {"# XDG_DOWNLOAD_DIR=\"/srv/dl\"", home / "Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" << c.line << "\n";
        EXPECT_EQ(downloadsFolder(home), c.expected);
    }
}

}  // namespace
}  // namespace workspace
