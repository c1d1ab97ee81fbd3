#include "app/library/LibraryFile.h"
#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/BriselMessage.h"
#include "shared/model/ByteCountText.h"
#include "shared/model/SparseFiles.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

// Runs a task on the main queue to its end and gives its outcome.
std::exception_ptr runToEnd(dispatch::Task<void> task) {
    std::exception_ptr error;
    bool done = false;
    dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<void> result) {
        error = result.error();
        done = true;
        dispatch::stopMain();
    });
    if (!done) dispatch::runMain();
    return error;
}

std::string messageOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The (data, hole) map of a file.
std::vector<std::pair<off_t, off_t>> dataMap(const fs::path& file) {
    std::vector<std::pair<off_t, off_t>> map;
    int fd = ::open(file.c_str(), O_RDONLY);
    off_t size = ::lseek(fd, 0, SEEK_END), position = 0;
    while (position < size) {
        off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        map.emplace_back(data, hole);
        position = hole;
    }
    ::close(fd);
    return map;
}

class RecordingPort final : public MachineLinkPort {
public:
    std::vector<MachineCommandPost> posts;
    std::function<void(const MachineCommandPost&)> react;
    void postCommand(const MachineCommandPost& post) override {
        posts.push_back(post);
        if (react) react(post);
    }
};

class MoveTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        paths.createFolders();
    }
    void TearDown() override {
        for (const auto& mount : mounts) ::umount2(mount.c_str(), MNT_DETACH);
        LibraryFixture::TearDown();
    }
    // A tmpfs: another volume than the library's.
    fs::path otherVolume(const std::string& name, const char* size = "size=4g") {
        fs::path point = folder() / name;
        fs::create_directories(point);
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, size) != 0) return {};
        mounts.push_back(point);
        return point;
    }
    std::shared_ptr<Machine> machineIn(MachineStore& store, const std::string& name, fs::path where = {}) {
        MachineConfig c = config(name);
        auto machine = std::make_shared<Machine>(makeBundle(c, where), c);
        store.add({machine});
        return machine;
    }
    std::vector<fs::path> mounts;
};

TEST_F(MoveTest, RefusalsAndMovesWithinAVolume) {
    MachineStore store(paths);
    auto m = machineIn(store, "M");
    auto other = machineIn(store, "Other");
    fs::path old = m->folder();
    EXPECT_EQ(runToEnd(store.move(m, paths.virtualMachines() / "")), nullptr);  // already there
    EXPECT_EQ(m->folder(), old);

    fs::path destination = folder() / "Elsewhere";
    fs::create_directories(destination / "M.brisel");  // a bundle of the same name is there
    m->setStatus(MachineStatus::suspended);
    EXPECT_EQ(messageOf(runToEnd(store.move(m, destination))), "Shut \u201CM\u201D down to move it.");
    m->setStatus(MachineStatus::stopped);
    m->setMoving(InstallStatus{"x", std::nullopt, std::nullopt});
    EXPECT_EQ(messageOf(runToEnd(store.move(m, destination))), "\u201CM\u201D is moving already.");
    m->setMoving(std::nullopt);
    m->process = MachineProcess::open(::getpid());
    EXPECT_EQ(messageOf(runToEnd(store.move(m, destination))), "Close \u201CM\u201D's window to move it.");
    m->process.reset();

    ASSERT_EQ(runToEnd(store.move(m, destination)), nullptr);
    EXPECT_EQ(m->folder(), destination / "M 2.brisel");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(store.machines().back(), m);
    EXPECT_EQ(LibraryFile::read(paths.libraryFile())->order, (std::vector{other->id(), m->id()}));
}

TEST_F(MoveTest, ASparseBundleCrossesVolumesWhole) {
    if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::path drive = otherVolume("drive");
    ASSERT_FALSE(drive.empty());
    MachineStore store(paths);
    auto m = machineIn(store, "Big");
    fs::path disk = m->folder() / "disk.asif";
    {
        int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT, 0644);
        std::string chunk(1 << 20, '\x5A');
        for (int i = 0; i < 50; ++i) ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), off_t(i) * (190 << 20)), ssize_t(chunk.size()));
        ASSERT_EQ(::ftruncate(fd, 10'000'000'000), 0);
        ::close(fd);
    }
    fs::create_symlink("disk.asif", m->folder() / "link");
    fs::create_directories(drive / ("." + m->id().string() + ".moving") / "junk");  // an earlier attempt's
    auto before = dataMap(disk);
    std::vector<InstallStatus> seen;
    auto token = m->observe([&](Machine::Property p) {
        if (p == Machine::Property::moving && m->moving()) seen.push_back(*m->moving());
    });
    // Keep a copy of the source to compare against after the old bundle is gone.
    fs::path keep = folder() / "keep.asif";
    fs::create_hard_link(disk, keep);

    std::exception_ptr error = runToEnd(store.move(m, drive));
    ASSERT_EQ(error, nullptr) << messageOf(error);
    fs::path moved = drive / "Big.brisel" / "disk.asif";
    EXPECT_EQ(m->folder(), drive / "Big.brisel");
    EXPECT_EQ(std::system(("cmp '" + keep.string() + "' '" + moved.string() + "'").c_str()), 0);
    EXPECT_EQ(dataMap(moved), before);
    EXPECT_EQ(SparseFiles::dataBytes(moved), 50u << 20);
    EXPECT_EQ(fs::read_symlink(drive / "Big.brisel" / "link"), fs::path("disk.asif"));
    EXPECT_FALSE(fs::exists(paths.virtualMachines() / "Big.brisel"));
    EXPECT_FALSE(fs::exists(drive / ("." + m->id().string() + ".moving")));
    EXPECT_FALSE(m->moving());
    EXPECT_TRUE(store.moves.empty());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().title, "Moving to drive\u2026");
    EXPECT_FALSE(seen.front().fraction);
    EXPECT_EQ(seen.back().fraction, 1.0);
    store.waitForRemovals();
}

TEST_F(MoveTest, TooLittleRoomIsRefusedNamingBothSizes) {
    MachineStore store(paths);
    auto m = machineIn(store, "M");
    LibraryFixture::writeFile(m->folder() / "disk.asif", std::string(3'000'000, 'x'));
    uint64_t size = SparseFiles::dataSize(m->folder());
    store.freeSpace = [&](const fs::path&) -> std::optional<uint64_t> { return size + 1'073'741'823ull; };
    fs::path destination = folder() / "drive";
    fs::create_directories(destination);
    // Different volumes are what makes the check happen; on one volume the move is a rename.
    if (::getuid() == 0) destination = otherVolume("drive2");
    else GTEST_SKIP() << "needs a second volume";
    EXPECT_EQ(messageOf(runToEnd(store.move(m, destination))),
              "\u201CM\u201D needs " + fileByteCountText(size) + " there, with " +
                  fileByteCountText(size + 1'073'741'823ull) + " free.");
    EXPECT_FALSE(m->moving());
    EXPECT_TRUE(fs::exists(m->folder() / "disk.asif"));
}

TEST_F(MoveTest, CancellingLeavesNothingBehind) {
    if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::path drive = otherVolume("drive");
    MachineStore store(paths);
    auto m = machineIn(store, "M");
    fs::path old = m->folder();
    auto token = m->observe([&](Machine::Property p) {
        if (p == Machine::Property::moving && m->moving() && m->moving()->fraction) store.cancelMove(*m);
    });
    std::exception_ptr error = runToEnd(store.move(m, drive));
    EXPECT_TRUE(dispatch::isCancellation(error)) << messageOf(error);
    store.waitForRemovals();
    EXPECT_EQ(m->folder(), old);
    EXPECT_TRUE(fs::exists(old / "config.json"));
    EXPECT_FALSE(m->moving());
    EXPECT_TRUE(fs::is_empty(drive));
}

TEST_F(MoveTest, ProgressNeverPassesTheTotal) {
    MachineStore store(paths);
    auto m = machineIn(store, "M");
    store.reportMoveProgress(6'000'000'000, "T", 5'000'000'000, m);
    EXPECT_FALSE(m->moving());  // no move under way: dropped
    m->setMoving(InstallStatus{"T", std::nullopt, std::nullopt});
    store.reportMoveProgress(6'000'000'000, "T", 5'000'000'000, m);
    EXPECT_EQ(m->moving(), (InstallStatus{"T", 1.0, "5 GB of 5 GB"}));
    store.reportMoveProgress(0, "T", 0, m);
    EXPECT_EQ(m->moving(), (InstallStatus{"T", std::nullopt, "Zero KB of Zero KB"}));
}

TEST_F(MoveTest, NewBundleNames) {
    MachineStore store(paths);
    fs::create_directories(paths.virtualMachines() / "Work Mac.brisel");
    fs::create_directories(paths.virtualMachines() / "Work Mac 2.brisel");
    EXPECT_EQ(store.newBundleURL("  Work Mac\n"), paths.virtualMachines() / "Work Mac 3.brisel");
    EXPECT_EQ(store.newBundleURL("a/b:c", folder()), folder() / "a-b-c.brisel");
}

TEST_F(MoveTest, DeletingPermanentlyForgetsTheMachine) {
    MachineStore store(paths);
    auto m = machineIn(store, "M");
    auto keep = machineIn(store, "Keep");
    defaults::Store machineDefaults(defaults::folder(), store.machineProgramDomain);
    std::string id = m->id().string(), lower = id;
    for (char& c : lower) c = char(std::tolower(c));
    machineDefaults.set("NSWindow Frame " + id, std::string("frame"));
    machineDefaults.set("Zoom-" + lower, int64_t(2));
    machineDefaults.set("Other", true);
    std::vector<std::string> forgotten;
    store.neighbours.forgetPassword = [&](Machine& machine) { forgotten.push_back(machine.config().name); };
    std::vector<UUID> docks;
    store.neighbours.removeDockApp = [&](const UUID& id) { docks.push_back(id); };
    int loginUpdates = 0;
    store.neighbours.updateLoginItem = [&](const auto&) { ++loginUpdates; };
    fs::path old = m->folder();
    store.deleteMachine(m, true);
    store.waitForRemovals();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(store.machines(), std::vector<std::shared_ptr<Machine>>{keep});
    EXPECT_EQ(forgotten, std::vector<std::string>{"M"});
    EXPECT_EQ(docks, std::vector<UUID>{m->id()});
    EXPECT_EQ(loginUpdates, 0);  // it did not start at login
    defaults::Store reread(defaults::folder(), store.machineProgramDomain);
    EXPECT_FALSE(reread.string("NSWindow Frame " + id));
    EXPECT_EQ(reread.integer("Zoom-" + lower), 2);  // only the upper-case id counts
    EXPECT_EQ(reread.boolean("Other"), true);
    EXPECT_EQ(LibraryFile::read(paths.libraryFile())->order, std::vector<UUID>{keep->id()});
}

TEST_F(MoveTest, DeletingWhatCantBeMovedKeepsTheMachineWithTheSystemsMessage) {
    MachineStore store(paths);
    auto m = machineIn(store, "M");
    fs::remove_all(m->folder());
    store.deleteMachine(m, false);
    EXPECT_EQ(store.machines().size(), 1u);
    ASSERT_TRUE(m->lastError());
    EXPECT_NE(m->lastError()->find("No such file"), std::string::npos) << *m->lastError();
    m->setMoving(InstallStatus{"x", std::nullopt, std::nullopt});
    m->setLastError(std::nullopt);
    store.deleteMachine(m, true);  // moving: nothing at all
    EXPECT_FALSE(m->lastError());
}

TEST_F(MoveTest, DeletingToTheTrashOfADrive) {
    if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::path drive = otherVolume("drive");
    MachineStore store(paths);
    auto m = machineIn(store, "M", drive);
    m->setConfig([&] { auto c = m->config(); c.startsAtLogin = true; return c; }());
    int loginUpdates = 0;
    store.neighbours.updateLoginItem = [&](const auto& remaining) { loginUpdates += remaining.empty(); };
    store.deleteMachine(m, false);
    EXPECT_TRUE(store.machines().empty());
    EXPECT_TRUE(fs::exists(drive / (".Trash-" + std::to_string(::getuid())) / "files" / "M.brisel" / "config.json"));
    EXPECT_EQ(loginUpdates, 1);
}

TEST_F(MoveTest, AProcessThatIgnoresCloseIsKilledThroughItsPidfd) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    MachineStore store(paths);
    auto m = machineIn(store, "M");
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
    m->process = MachineProcess::open(child);
    ASSERT_TRUE(m->process);
    bool done = false;
    dispatch::spawn(dispatch::main(), store.closeThenDelete(m, true), [&](dispatch::Result<void>) { done = true; });
    dispatch::settle();
    ASSERT_EQ(port->posts.size(), 1u);
    EXPECT_EQ(port->posts[0], (MachineCommandPost{"close", m->id().string(), std::nullopt, std::nullopt}));
    clock->advance(std::chrono::milliseconds(4900));
    EXPECT_FALSE(done);
    EXPECT_FALSE(m->process->isTerminated());
    clock->advance(std::chrono::milliseconds(200));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (int i = 0; i < 30 && !done; ++i) clock->advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(done);
    EXPECT_TRUE(store.machines().empty());
    store.waitForRemovals();
}

TEST_F(MoveTest, OnlyOurMachineProgramForThisBundleIsAdopted) {
    const struct { const char* name; std::vector<std::string> arguments; const char* program; bool ok; } cases[] = {
        {"ours", {"BriselMachine", "--machine", "/lib/A.brisel", "--base", "/lib/A.brisel"}, "/app/BriselMachine", true},
        {"trailing slash", {"BriselMachine", "--machine", "/lib/./A.brisel/"}, "/app/BriselMachine", true},
        {"another bundle", {"BriselMachine", "--machine", "/lib/B.brisel"}, "/app/BriselMachine", false},
        {"another program", {"sleep", "--machine", "/lib/A.brisel"}, "/usr/bin/sleep", false},
        {"no machine", {"BriselMachine", "--base", "/lib/A.brisel"}, "/app/BriselMachine", false},
        {"machine last", {"BriselMachine", "--machine"}, "/app/BriselMachine", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isMachineCommandLine(c.arguments, c.program, "/lib/A.brisel"), c.ok);
    }
    std::string bytes("a\0--machine\0/x\0", 15);
    EXPECT_EQ(parseCommandLine(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
              (std::vector<std::string>{"a", "--machine", "/x"}));
    // A process of ours that is not a machine program is refused, whatever a report says of it.
    EXPECT_FALSE(MachineProcess::adopt(::getpid(), "/lib/A.brisel"));
    EXPECT_FALSE(MachineProcess::adopt(999999999, "/lib/A.brisel"));
}

}  // namespace
}  // namespace brisel
