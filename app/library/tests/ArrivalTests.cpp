#include "app/library/BundleSettling.h"
#include "app/library/CopiedMachines.h"
#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/BriselMessage.h"
#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineConfigFile.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/workspace/MountWatcher.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using CopiedMachines::Change;
using CopiedMachines::Member;

TEST(CopiedMachinesTest, OneKeeperPerIdAndPerAddress) {
    UUID a = UUID::random(), b = UUID::random();
    Date early(std::chrono::seconds(100)), late(std::chrono::seconds(200));
    const struct {
        const char* name;
        std::vector<Member> members;
        std::vector<Change> changes;
    } cases[] = {
        {"empty", {}, {}},
        {"distinct", {{a, "m1", false, early}, {b, "m2", true, early}}, {}},
        {"known and an exact copy", {{a, "m1", false, late}, {a, "m1", true, early}}, {{1, true, true}}},
        {"two copies of a known one", {{a, "m1", true, early}, {a, "m1", false, late}, {a, "m1", true, early}},
         {{0, true, true}, {2, true, true}}},
        {"two arrivals, earlier folder wins", {{a, "m1", true, late}, {a, "m2", true, early}}, {{0, true, false}}},
        {"two arrivals, equal dates", {{a, "m1", true, early}, {a, "m2", true, early}}, {{1, true, false}}},
        {"address letter case", {{a, "AA:BB", false, early}, {b, "aa:bb", true, early}}, {{1, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CopiedMachines::changes(c.members), c.changes);
    }
}

class ArrivalTest : public LibraryFixture {
protected:
    // Dates an item and everything in it an hour back, as a copy that finished long ago.
    static void age(const fs::path& folder) {
        timespec old[2];
        ::clock_gettime(CLOCK_REALTIME, &old[0]);
        old[0].tv_sec -= 3600;
        old[1] = old[0];
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            ::utimensat(AT_FDCWD, entry.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
        ::utimensat(AT_FDCWD, folder.c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
    static void copyWithCp(const fs::path& from, const fs::path& to) {
        std::string command = "cp -a '" + from.string() + "' '" + to.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::vector<std::string> names(const MachineStore& store) {
        std::vector<std::string> list;
        for (const auto& m : store.machines()) list.push_back(m->config().name);
        return list;
    }
};

TEST_F(ArrivalTest, ACopyArrivesWithItsOwnIdentityAndName) {
    MachineConfig work = config("Work Mac");
    work.macAddress = "52:54:00:12:34:56";
    fs::path original = makeBundle(work);
    std::ofstream(original / "state.vzvmsave") << "session";
    age(original);
    KeptPasswords::writeKeychainItem("secret", work.id, "Work Mac");
    MachineStore store(paths);
    store.load();
    ASSERT_EQ(store.machines().size(), 1u);

    copyWithCp(original, paths.virtualMachines() / "Work Mac copy.brisel");
    store.checkArrivals();
    ASSERT_EQ(store.machines().size(), 2u);
    const Machine& copy = *store.machines()[1];
    EXPECT_EQ(store.machines()[0]->id(), work.id);  // the known machine keeps its identity
    EXPECT_NE(copy.id(), work.id);
    EXPECT_NE(copy.config().macAddress, work.macAddress);
    EXPECT_EQ(copy.config().name, "Work Mac copy");
    EXPECT_EQ(copy.status(), MachineStatus::stopped);
    EXPECT_FALSE(fs::exists(copy.folder() / "state.vzvmsave"));
    EXPECT_EQ(MachineConfigFile::read(copy.folder()).id, copy.id());
    EXPECT_EQ(KeptPasswords::readKeychainItem(copy.id()), "secret");

    // A further copy whose folder name is taken too gets a number.
    EXPECT_EQ(store.copyName("Work Mac", "Work Mac copy"), "Work Mac 2");
    MachineConfig numbered = config("Work Mac 2");
    auto two = std::make_shared<Machine>(makeBundle(numbered), numbered);
    store.add({two});
    EXPECT_EQ(store.copyName("Work Mac", "Work Mac copy"), "Work Mac 3");
}

TEST_F(ArrivalTest, AStillChangingBundleWaitsForTheRecheck) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    MachineStore store(paths);
    store.load();
    MachineConfig a = config("A"), b = config("B");
    b.macAddress = "52:54:00:00:00:02";
    fs::path first = makeBundle(a);
    fs::path second = makeBundle(b);
    store.checkArrivals();
    EXPECT_TRUE(store.machines().empty());
    ASSERT_TRUE(store.arrivalCheck.has_value());
    int64_t rescans = store.foldersRescanned();
    store.checkArrivals();  // a second look schedules no second re-check
    age(first);
    age(second);
    clock->advance(std::chrono::seconds(3));
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    EXPECT_EQ(store.foldersRescanned(), rescans + 2);
    EXPECT_EQ(names(store), (std::vector<std::string>{"A", "B"}));  // in order of their folder paths
    EXPECT_FALSE(store.arrivalCheck.has_value());
}

TEST_F(ArrivalTest, AnItemChangedJustNowIsNotSettled) {
    fs::path bundle = makeBundle(config("Old"));
    age(bundle);
    EXPECT_TRUE(isSettled(bundle));
    // The creation date can't be set back here; a modification in the future stands for a copy whose
    // dates are not real yet.
    timespec future[2];
    ::clock_gettime(CLOCK_REALTIME, &future[0]);
    future[1] = future[0];
    ::utimensat(AT_FDCWD, (bundle / "config.json").c_str(), future, 0);
    EXPECT_FALSE(isSettled(bundle));
}

TEST_F(ArrivalTest, GoneBundlesLeaveOnlyAtRest) {
    MachineConfig a = config("A"), b = config("B", 1);
    b.macAddress = "52:54:00:00:00:02";
    fs::path first = makeBundle(a), second = makeBundle(b);
    MachineStore store(paths);
    store.load();
    ASSERT_EQ(store.machines().size(), 2u);
    store.machine(b.id)->setStatus(MachineStatus::running);
    fs::remove_all(first);
    fs::remove_all(second);
    store.checkArrivals();
    EXPECT_EQ(names(store), std::vector<std::string>{"B"});
    // Its bundle back in another place with the same id waits while the listed one runs.
    fs::path moved = makeBundle(b, paths.virtualMachines());
    fs::rename(moved, paths.virtualMachines() / "B elsewhere.brisel");
    age(paths.virtualMachines() / "B elsewhere.brisel");
    store.checkArrivals();
    EXPECT_EQ(store.machines().size(), 1u);
    store.machine(b.id)->setStatus(MachineStatus::stopped);
    store.checkArrivals();
    store.checkArrivals();
    ASSERT_EQ(store.machines().size(), 1u);
    EXPECT_EQ(store.machines()[0]->folder(), paths.virtualMachines() / "B elsewhere.brisel");
}

TEST_F(ArrivalTest, TheLibraryFolderMissingChangesNothing) {
    MachineStore store(paths);
    makeBundle(config("A"));
    store.load();
    ASSERT_EQ(store.machines().size(), 1u);
    // A plain file where the folder should be: it can't be made or listed.
    fs::rename(paths.virtualMachines(), folder() / "away");
    std::ofstream(paths.virtualMachines()) << "not a folder";
    store.checkArrivals();
    EXPECT_EQ(store.machines().size(), 1u);
}

template <class T>
dispatch::Result<T> runOnMain(dispatch::Task<T> task) {
    std::optional<dispatch::Result<T>> outcome;
    dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<T> result) { outcome = result; });
    for (int i = 0; i < 1000 && !outcome; ++i) dispatch::drainMain();
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(dispatch::Result<T>(std::make_exception_ptr(std::runtime_error("did not end"))));
}

TEST_F(ArrivalTest, AdoptingABundleWhereItLies) {
    MachineStore store(paths);
    store.load();
    fs::path elsewhere = folder() / "Elsewhere";
    fs::create_directories(elsewhere);
    fs::path bundle = makeBundle(config("Far"), elsewhere);
    age(bundle);
    auto first = runOnMain(store.adoptArrival(bundle));
    ASSERT_TRUE(first.succeeded());
    EXPECT_EQ(first.value()->config().name, "Far");
    ASSERT_EQ(store.locations().size(), 1u);
    auto second = runOnMain(store.adoptArrival(elsewhere / "." / "Far.brisel"));
    ASSERT_TRUE(second.succeeded());
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(store.locations().size(), 1u);

    fs::path notes = folder() / "Other" / "Notes.brisel";
    fs::create_directories(notes);
    auto refused = runOnMain(store.adoptArrival(notes));
    ASSERT_FALSE(refused.succeeded());
    try {
        refused.value();
    } catch (const BriselMessage& error) {
        EXPECT_EQ(error.text(), "\u201CNotes\u201D isn't a Brisel virtual machine, or something in it is missing.");
    }
    EXPECT_EQ(store.locations().size(), 1u);
}

TEST_F(ArrivalTest, AMountedLocationIsRescanned) {
    fs::path drive = folder() / "drive";
    fs::create_directories(drive);
    MachineStore store(paths);
    store.load();
    store.addLocation(drive);
    workspace::MountWatcher watcher;
    if (::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    MachineConfig c = config("OnDrive");
    fs::path bundle = makeBundle(c, drive);
    age(bundle);
    EXPECT_TRUE(watcher.takeChange());
    EXPECT_FALSE(watcher.takeChange());
    store.checkArrivals();  // what the app does when the watcher fires
    ASSERT_EQ(store.machines().size(), 1u);
    ASSERT_EQ(::umount(drive.c_str()), 0);
    EXPECT_TRUE(watcher.takeChange());
    store.checkArrivals();
    EXPECT_TRUE(store.machines().empty());
}

}  // namespace
}  // namespace brisel
