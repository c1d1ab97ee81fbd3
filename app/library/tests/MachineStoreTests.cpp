#include "app/library/LibraryFile.h"
#include "app/library/Machine.h"
#include "app/library/MachineProcess.h"
#include "shared/link/FuzzTargets.h"
#include "shared/model/MachineReport.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/BriselMessage.h"
#include "foundation/tests/FuzzReplay.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using StoreTest = LibraryFixture;

std::vector<std::string> names(const MachineStore& store) {
    std::vector<std::string> list;
    for (const auto& machine : store.machines()) list.push_back(machine->config().name);
    return list;
}

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

TEST_F(StoreTest, FirstLaunchOnAnEmptyLibrary) {
    MachineStore store(paths);
    EXPECT_FALSE(fs::exists(paths.root));  // making the store touches nothing
    store.load();
    EXPECT_TRUE(fs::is_directory(paths.virtualMachines()));
    EXPECT_TRUE(fs::is_directory(paths.baseOS()));
    EXPECT_EQ(readFile(paths.libraryFile()), "{\n  \"order\": []\n}\n");
    EXPECT_EQ(revision(), 0);
}

TEST_F(StoreTest, BundlesWithoutALibraryFileComeOldestFirstAndAreWrittenDown) {
    MachineConfig newer = config("Newer", 100), older = config("Older", 5);
    makeBundle(newer);
    makeBundle(older);
    MachineStore store(paths);
    store.load();
    EXPECT_EQ(names(store), (std::vector<std::string>{"Older", "Newer"}));
    auto file = LibraryFile::read(paths.libraryFile());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->order, (std::vector{older.id, newer.id}));
    EXPECT_EQ(revision(), 1);
    // The file is what jq makes of it with sorted keys: our own encoder's layout.
    if (std::system("command -v jq >/dev/null") == 0) {
        EXPECT_EQ(run("jq -S . '" + paths.libraryFile().string() + "'"), readFile(paths.libraryFile()));
    }
}

TEST_F(StoreTest, OnlyVisibleBundlesWithReadableConfigurationsLoad) {
    makeBundle(config("Good"));
    makeBundle(config(".Hidden"));
    MachineConfig upper = config("Upper");
    fs::path bundle = makeBundle(upper);
    fs::rename(bundle, paths.virtualMachines() / "Upper.BRISEL");
    fs::path damaged = makeBundle(config("Damaged"));
    writeFile(damaged / "config.json", "{\"id\": 5}");
    MachineStore store(paths);
    store.load();
    EXPECT_EQ(names(store), std::vector<std::string>{"Good"});
    EXPECT_TRUE(fs::exists(damaged / "config.json"));  // left alone
    // A hidden bundle is the leftover of an interrupted add: swept, not loaded.
    EXPECT_EQ(log, std::vector<std::string>{"Removing .Hidden.brisel, left by a VM that was being added or deleted"});
}

TEST_F(StoreTest, ALibraryFileWithoutOrderIsUnreadableWhole) {
    fs::path drive = folder() / "drive";
    fs::create_directories(drive);
    makeBundle(config("Away"), drive);
    fs::create_directories(paths.root);
    writeFile(paths.libraryFile(), "{\"locations\": [{\"path\": \"" + drive.string() + "\"}]}");
    MachineStore store(paths);
    store.load();
    EXPECT_TRUE(store.locations().empty());
    EXPECT_TRUE(store.machines().empty());
    EXPECT_EQ(readFile(paths.libraryFile()), "{\n  \"order\": []\n}\n");
}

TEST_F(StoreTest, OrderFromTheFileThenArrivalsWhichAreWrittenDown) {
    MachineConfig a = config("A", 1), b = config("B", 2), c = config("C", 3), late = config("Late", 0);
    for (const auto& m : {a, b, c, late}) makeBundle(m);
    fs::create_directories(paths.root);
    LibraryFile file;
    file.order = {b.id, a.id, b.id, UUID::random(), c.id};
    file.write(paths.libraryFile());
    MachineStore store(paths);
    store.load();
    EXPECT_EQ(names(store), (std::vector<std::string>{"B", "A", "C", "Late"}));
    EXPECT_EQ(LibraryFile::read(paths.libraryFile())->order, (std::vector{b.id, a.id, c.id, late.id}));
}

TEST_F(StoreTest, InLibraryOrder) {
    MachineConfig a = config("A", 1), b = config("B", 2), c = config("C", 3), same = config("Same", 1);
    MachineStore store(paths);
    std::vector<std::shared_ptr<Machine>> scanned;
    for (const auto& m : {c, a, b, same}) scanned.push_back(std::make_shared<Machine>(makeBundle(m), m));
    auto order = [&] {
        std::vector<std::string> list;
        for (const auto& m : store.inLibraryOrder(scanned)) list.push_back(m->config().name);
        return list;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"A", "Same", "B", "C"}));  // equal dates keep the scan order
    LibraryFile file;
    file.order = {b.id, a.id, b.id};
    file.write(paths.libraryFile());
    EXPECT_EQ(order(), (std::vector<std::string>{"B", "A", "Same", "C"}));
}

TEST_F(StoreTest, ReorderMoveToEndAddAndRemove) {
    MachineConfig a = config("A", 1), b = config("B", 2), c = config("C", 3);
    for (const auto& m : {a, b, c}) makeBundle(m);
    MachineStore store(paths);
    store.load();
    int64_t loaded = revision();
    int writes = 0;
    auto token = store.observe([&](MachineStore::Property p) { writes += p == MachineStore::Property::machines; });
    const struct { const char* name; UUID moving, target; std::vector<std::string> result; bool saves; } cases[] = {
        {"down onto C", a.id, c.id, {"B", "C", "A"}, true},
        {"up onto B", a.id, b.id, {"A", "B", "C"}, true},
        {"onto itself", a.id, a.id, {"A", "B", "C"}, false},
        {"onto nobody", a.id, UUID::random(), {"A", "B", "C"}, false},
        {"nobody", UUID::random(), a.id, {"A", "B", "C"}, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        fs::remove(paths.libraryFile());
        store.reorder(t.moving, t.target);
        EXPECT_EQ(names(store), t.result);
        EXPECT_EQ(fs::exists(paths.libraryFile()), t.saves);
    }
    EXPECT_EQ(revision(), loaded);  // order alone is no change of the library's set
    fs::remove(paths.libraryFile());
    store.moveToEnd(store.machines().back());
    EXPECT_FALSE(fs::exists(paths.libraryFile()));
    store.moveToEnd(store.machines().front());
    EXPECT_EQ(names(store), (std::vector<std::string>{"B", "C", "A"}));

    auto first = store.machines().front();
    fs::remove(paths.libraryFile());
    writes = 0;
    store.add({first});
    EXPECT_EQ(store.machines().size(), 3u);
    EXPECT_TRUE(fs::exists(paths.libraryFile()));
    EXPECT_EQ(revision(), loaded);
    MachineConfig d = config("D");
    store.add({std::make_shared<Machine>(makeBundle(d), d)});
    EXPECT_EQ(revision(), loaded + 1);
    store.remove({first});
    EXPECT_EQ(names(store), (std::vector<std::string>{"C", "A", "D"}));
    EXPECT_EQ(revision(), loaded + 2);
    EXPECT_EQ(writes, 3);
}

TEST_F(StoreTest, LeftoversAreSweptAtLoad) {
    paths.createFolders();
    fs::path vms = paths.virtualMachines();
    makeBundle(config("A"));
    for (const char* name : {".B.brisel", ".C.import", ".D.moving", ".E.deleting", "F.deleting", ".G.txt", ".X.Deleting"}) {
        fs::create_directories(vms / name / "inside");
    }
    EXPECT_EQ(MachineStore::bundles(vms), std::vector<fs::path>{vms / "A.brisel"});
    MachineStore store(paths);
    store.load();
    store.waitForRemovals();
    std::vector<std::string> sorted = log;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{
                          "Removing .B.brisel, left by a VM that was being added or deleted",
                          "Removing .C.import, left by a VM that was being added or deleted",
                          "Removing .D.moving, left by a VM that was being added or deleted",
                          "Removing .E.deleting, left by a VM that was being added or deleted"}));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(vms)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".G.txt", ".X.Deleting", "A.brisel", "F.deleting"}));
}

TEST_F(StoreTest, Locations) {
    MachineStore store(paths);
    store.load();
    fs::path drive = folder() / "drive" / "VMs";
    fs::create_directories(drive);
    int64_t rescans = store.foldersRescanned();
    store.addLocation(paths.virtualMachines() / ".");
    store.addLocation(drive / "");
    store.addLocation(drive.parent_path() / "." / "VMs");
    ASSERT_EQ(store.locations().size(), 1u);
    EXPECT_EQ(store.locations()[0].path, drive.string());
    EXPECT_EQ(store.foldersRescanned(), rescans + 1);
    EXPECT_EQ(store.locationFolders(), (std::vector<fs::path>{paths.virtualMachines(), drive}));
    EXPECT_EQ(LibraryFile::read(paths.libraryFile())->locations, store.locations());
    EXPECT_EQ(store.locationName(paths.virtualMachines()), "Brisel");
    EXPECT_EQ(store.locationName(drive).rfind("VMs", 0), 0u);

    // A running machine there keeps the location; a suspended one does not.
    MachineConfig m = config("M");
    auto machine = std::make_shared<Machine>(makeBundle(m, drive), m);
    store.add({machine});
    machine->setStatus(MachineStatus::paused);
    try {
        store.removeLocation(store.locations()[0]);
        FAIL();
    } catch (const BriselMessage& error) {
        EXPECT_EQ(error.text(), "\u201CM\u201D runs from there. Shut it down first.");
    }
    EXPECT_EQ(store.locations().size(), 1u);
    machine->setStatus(MachineStatus::suspended);
    store.removeLocation(store.locations()[0]);
    EXPECT_TRUE(store.locations().empty());
    EXPECT_EQ(store.foldersRescanned(), rescans + 2);
    EXPECT_TRUE(store.machines().empty());  // its bundle is no longer in a scanned folder
}

TEST_F(StoreTest, ALocationResolvesThroughItsPathButNeverIntoTheTrash) {
    fs::path drive = folder() / "drive";
    fs::create_directories(drive / "VMs");
    fs::create_directories(drive / ".Trash-0" / "files" / "VMs");
    writeFile(drive / "file", "x");
    MachineLocation direct{(drive / "VMs").string(), std::nullopt};
    EXPECT_EQ(direct.resolvedURL(), drive / "VMs");
    EXPECT_EQ(direct.displayName().rfind("VMs", 0), 0u);
    MachineLocation trashed{(drive / ".Trash-0" / "files" / "VMs").string(), std::nullopt};
    EXPECT_FALSE(trashed.resolvedURL());
    EXPECT_FALSE(MachineLocation({(drive / "gone").string(), std::nullopt}).resolvedURL());
    MachineLocation file{(drive / "file").string(), std::nullopt};
    EXPECT_FALSE(file.resolvedURL());
    EXPECT_EQ(MachineLocation({"/nowhere/x", std::nullopt}).folderName(), "x");
}

TEST_F(StoreTest, AMountedDriveIsNamedAfterItsVolume) {
    if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::path mountPoint = folder() / "T7";
    fs::create_directories(mountPoint);
    ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m"), 0);
    fs::create_directories(mountPoint / "Virtual Machines");
    MachineLocation location = MachineLocation::make(mountPoint / "Virtual Machines");
    EXPECT_FALSE(location.bookmark);  // a tmpfs has no UUID: found by its path
    EXPECT_EQ(location.displayName(), "Virtual Machines on T7");
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    EXPECT_FALSE(location.resolvedURL() && fs::exists(*location.resolvedURL() / "Virtual Machines"));
}

TEST_F(StoreTest, SavedFuzzInputs) {
    brisel::testing::replayFuzzInputs(BRISEL_LIBRARY_FUZZ_INPUTS, {{"library-file", fuzzLibraryFile}, {"cmdline", fuzzCommandLine}, {"report", fuzzMachineReport}});
}

}  // namespace
}  // namespace brisel
