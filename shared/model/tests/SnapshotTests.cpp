#include "shared/model/MachineConfig.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/MachineSnapshots.h"
#include "shared/model/ModelCoding.h"
#include "shared/model/ModelFiles.h"
#include "shared/model/SmallFunctions.h"
#include "shared/model/tests/TestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/files/Files.h"
#include "platform/files/tests/BtrfsLoopMount.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace brisel::testing;
using nlohmann::json;

// Every file of a machine folder (outside "Snapshots") with its contents: what a revert must restore.
std::map<std::string, std::string> machineState(const fs::path& folder) {
    std::map<std::string, std::string> state;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), folder).string();
        if (relative.rfind("Snapshots", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (relative == ".config.json.lock" || relative.rfind("Agent", 0) == 0) continue;
        if (!it->is_regular_file()) {
            state[relative] = "<folder>";
            continue;
        }
        std::string contents = readText(it->path());
        // Big files are compared by size and hash so that a failure prints a short line.
        state[relative] = contents.size() <= 256 ? contents
                                                 : std::to_string(contents.size()) + " bytes, hash " +
                                                       std::to_string(std::hash<std::string>()(contents));
    }
    return state;
}

void writeSparse(const fs::path& path, const std::string& head, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// A Windows machine bundle: disk, firmware variables, TPM state, a tools flag and (when suspended) a
// saved session.
class MachineBundle {
public:
    explicit MachineBundle(const fs::path& folder, GuestOS guest = GuestOS::windows) : folder(folder) {
        fs::create_directories(folder);
        MachineConfig c = MachineConfig::decode(minimalConfigJSON(), NetworkChoice{}, true);
        c.guest = guest;
        writeText(folder / "config.json", c.encode());
        if (guest == GuestOS::windows) {
            writeSparse(folder / "disk.qcow2", "disk v1", 4 << 20);
            writeText(folder / "vars.fd", "vars v1");
            writeText(folder / "tpm.state", "tpm v1");
        } else {
            writeSparse(folder / "disk.asif", "disk v1", 4 << 20);
        }
        writeText(folder / "tools-connected", "");
    }
    void suspend(const std::string& ram = "ram v1") {
        fs::create_directories(folder / "Suspended Session");
        writeText(folder / "Suspended Session" / "ram.bin", ram);
        writeText(folder / "Suspended Session" / "screen.png", "png");
    }
    MachineConfig config() const {
        return MachineConfig::decode(readText(folder / "config.json"), NetworkChoice{}, true);
    }
    void setConfig(const std::function<void(MachineConfig&)>& change) {
        MachineConfig c = config();
        change(c);
        writeText(folder / "config.json", c.encode());
    }
    fs::path folder;
};

MachineSnapshot takePlain(const MachineBundle& machine, const std::string& name, GuestOS guest = GuestOS::windows,
                          const std::optional<AgentCall>& call = std::nullopt,
                          const std::vector<std::string>& agents = {}) {
    return MachineSnapshots::take(name, machine.folder, guest, std::nullopt, agents, call, [&](const fs::path& hidden) {
        MachineSnapshots::copyMachineFiles(machine.folder, hidden, guest, nullptr);
    });
}

class Snapshots : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(machine.folder / "Agent"); }
    std::string timeline() { return readText(machine.folder / "Agent" / "timeline.md"); }
    ScopedDefaults defaults;
    TemporaryFolder root;
    MachineBundle machine{root / "Dev box.brisel"};
};

TEST_F(Snapshots, ListingSkipsWhatIsNotASnapshot) {
    EXPECT_TRUE(MachineSnapshots::list(machine.folder).empty());
    EXPECT_EQ(snapshotDefaultName(machine.folder, true), "Snapshot 1");
    fs::path snapshots = machine.folder / "Snapshots";
    fs::create_directories(snapshots / ("." + UUID::random().string()));
    writeText(snapshots / ".DS_Store", "x");
    fs::create_directories(snapshots / "no-metadata");
    fs::create_directories(snapshots / "bad");
    writeText(snapshots / "bad" / "snapshot.json", "{");
    fs::create_directories(snapshots / "bad-owner");
    writeText(snapshots / "bad-owner" / "snapshot.json",
              R"({"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "x", "createdAt": "2026-01-01T00:00:00Z",
                  "hasSession": false, "takenBy": "robot"})");
    fs::create_directories(snapshots / "bad-date");
    writeText(snapshots / "bad-date" / "snapshot.json",
              R"({"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "x", "createdAt": "1 Jan 2026", "hasSession": false})");
    writeText(snapshots / "plain-file", "x");
    EXPECT_TRUE(MachineSnapshots::list(machine.folder).empty());

    fs::create_directories(snapshots / "minimal");
    writeText(snapshots / "minimal" / "snapshot.json",
              R"({"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "Snapshot 1", "createdAt": "2026-01-01T00:00:00Z",
                  "hasSession": false})");
    fs::create_directories(snapshots / "older");
    writeText(snapshots / "older" / "snapshot.json",
              R"({"id": "0E3A5C44-1E0B-4C39-9AE5-8C1C5F0B6A77", "name": "Snapshot 3", "createdAt": "2025-06-01T00:00:00.500Z",
                  "hasSession": true, "takenBy": "agent-in-vm", "agents": ["t1"], "call": {"token": "t1", "id": "c1"}})");
    auto list = MachineSnapshots::list(machine.folder);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Snapshot 3");  // oldest first
    EXPECT_EQ(list[0].takenBy, SnapshotOwner::agentInVM);
    EXPECT_EQ(list[0].agents, std::vector<std::string>{"t1"});
    EXPECT_EQ(list[0].call, (AgentCall{"t1", "c1"}));
    EXPECT_EQ(list[1].takenBy, SnapshotOwner::outside);
    EXPECT_TRUE(list[1].agents.empty());
    EXPECT_FALSE(list[1].call);
    EXPECT_EQ(list[1].folder, snapshots / "minimal");
    EXPECT_EQ(snapshotDefaultName(machine.folder, true), "Snapshot 2");
}

TEST_F(Snapshots, FindByIdThenByName) {
    MachineSnapshot a = takePlain(machine, "Before Update");
    MachineSnapshot b = takePlain(machine, a.id.string());  // named with the other's id
    MachineSnapshot c = takePlain(machine, "before update");
    auto list = MachineSnapshots::list(machine.folder);
    EXPECT_EQ(MachineSnapshots::find(a.id.string(), list), std::vector<MachineSnapshot>{list[0]});
    EXPECT_EQ(MachineSnapshots::find("BEFORE UPDATE", list).size(), 2u);
    EXPECT_EQ(MachineSnapshots::find(b.id.string(), list).front().id, b.id);
    EXPECT_TRUE(MachineSnapshots::find(UUID::random().string(), list).empty());
    EXPECT_EQ(snapshotDefaultName(machine.folder, false), "Snapshot 1");
    (void)c;
}

TEST_F(Snapshots, TakeShutDownSuspendedAndByAgent) {
    MachineSnapshot off = takePlain(machine, "Off", GuestOS::windows, std::nullopt, {"token"});
    EXPECT_FALSE(off.hasSession);
    EXPECT_TRUE(off.agents.empty());
    json info = json::parse(readText(off.folder / "snapshot.json"));
    EXPECT_FALSE(info.contains("agents"));
    EXPECT_EQ(info["takenBy"], "outside");
    EXPECT_EQ(readText(off.folder / "disk.qcow2").substr(0, 7), "disk v1");
    EXPECT_EQ(readText(off.folder / "config.json"), readText(machine.folder / "config.json"));
    EXPECT_NE(timeline().find("Snapshot \xE2\x80\x9C" "Off\xE2\x80\x9D taken from outside the VM, shut down."), std::string::npos);

    machine.suspend();
    MachineSnapshot suspended = takePlain(machine, "On", GuestOS::windows, AgentCall{"tok", "call-1"}, {"tok"});
    EXPECT_TRUE(suspended.hasSession);
    EXPECT_EQ(suspended.agents, std::vector<std::string>{"tok"});
    EXPECT_EQ(suspended.takenBy, SnapshotOwner::agentInVM);
    EXPECT_EQ(json::parse(readText(suspended.folder / "snapshot.json"))["takenBy"], "agent-in-vm");
    EXPECT_NE(timeline().find("taken by an agent in the VM, with what was running."), std::string::npos);
    EXPECT_EQ(suspended.screenURL(), suspended.folder / "Suspended Session" / "screen.png");
    EXPECT_EQ(MachineSnapshots::list(machine.folder), (std::vector<MachineSnapshot>{off, suspended}));

    auto shot = MachineSnapshots::take("Pic", machine.folder, GuestOS::windows, std::vector<uint8_t>{0xFF, 0xD8},
                                       {}, std::nullopt, [](const fs::path&) {});
    EXPECT_EQ(shot.screenURL(), shot.folder / "screen.jpg");
    EXPECT_EQ(MachineSnapshots::take("No pic", machine.folder, GuestOS::windows, std::nullopt, {}, std::nullopt,
                                     [](const fs::path&) {})
                  .screenURL(),
              std::nullopt);
}

TEST_F(Snapshots, FailedOrCancelledTakeLeavesNothing) {
    fs::path snapshots = machine.folder / "Snapshots";
    fs::create_directories(snapshots / ".leftover");
    writeText(snapshots / ".stray", "x");
    writeText(snapshots / ".DS_Store", "x");
    EXPECT_THROW(MachineSnapshots::take("x", machine.folder, GuestOS::windows, std::nullopt, {}, std::nullopt,
                                        [](const fs::path&) { throw std::runtime_error("fill failed"); }),
                 std::runtime_error);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(snapshots)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".DS_Store"});
    EXPECT_FALSE(fs::exists(machine.folder / "Agent" / "timeline.md"));

    // Cancelled once the first file is copied: the second is never started.
    auto work = std::make_shared<SnapshotWork>();
    EXPECT_THROW(MachineSnapshots::take("x", machine.folder, GuestOS::windows, std::nullopt, {}, std::nullopt,
                                        [&](const fs::path& hidden) {
                                            cloneOrCopy(machine.folder / "disk.qcow2", hidden / "disk.qcow2", work.get());
                                            work->cancel();
                                            MachineSnapshots::copyMachineFiles(machine.folder, hidden, GuestOS::windows,
                                                                               work.get());
                                        }),
                 SnapshotWork::Cancelled);
    EXPECT_TRUE(MachineSnapshots::list(machine.folder).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(snapshots), fs::directory_iterator()), 1);
}

TEST_F(Snapshots, CopyProgressOnAVolumeWithoutClones) {
    if (MachineSnapshots::volumeClones(machine.folder)) GTEST_SKIP() << "the temporary folder's volume clones";
    auto work = std::make_shared<SnapshotWork>();
    auto snapshot = dispatch::Result<MachineSnapshot>(std::exception_ptr());
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    dispatch::spawn(dispatch::global(),
                    MachineSnapshots::takeWithMachineFiles("Copied", machine.folder, GuestOS::windows, std::nullopt,
                                                           {}, std::nullopt, work),
                    [&](dispatch::Result<MachineSnapshot> result) {
                        std::lock_guard lock(mutex);
                        snapshot = std::move(result);
                        done = true;
                        finished.notify_all();
                    },
                    dispatch::Queue("snapshot result"));
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    ASSERT_TRUE(snapshot.succeeded());
    uint64_t expected = itemSize(machine.folder / "disk.qcow2") + itemSize(machine.folder / "vars.fd") +
                        itemSize(machine.folder / "tpm.state");
    EXPECT_EQ(work->total, expected);
    EXPECT_EQ(work->done, expected);
    EXPECT_EQ(work->current, 0u);
    EXPECT_EQ(MachineSnapshots::progressOf(*work), std::make_pair(0.99, false));
}

TEST(SnapshotProgress, FractionsAndTheHalfSecondReports) {
    SnapshotWork work;
    EXPECT_EQ(MachineSnapshots::progressOf(work), std::make_pair(0.0, true));
    work.total = 1000;
    work.done = 900;
    work.current = 99;
    EXPECT_EQ(MachineSnapshots::progressOf(work), std::make_pair(0.99, false));
    work.current = 100;
    EXPECT_EQ(MachineSnapshots::progressOf(work), std::make_pair(0.99, false));
    work.done = 123;
    work.current = 333;
    EXPECT_EQ(MachineSnapshots::progressOf(work), std::make_pair(0.45, false));

    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto shared = std::make_shared<SnapshotWork>();
    std::mutex mutex;
    std::vector<std::pair<double, bool>> reports;
    dispatch::Queue queue("snapshot progress");
    dispatch::TaskHandle handle = dispatch::spawn(
        queue, MachineSnapshots::reportProgress(shared, [&](double fraction, bool indeterminate) {
            std::lock_guard lock(mutex);
            reports.emplace_back(fraction, indeterminate);
        }));
    dispatch::settle();
    EXPECT_EQ(reports.size(), 1u);  // at once
    {
        std::lock_guard lock(shared->lock);
        shared->total = 200;
        shared->done = 100;
    }
    clock->advance(std::chrono::milliseconds(1500));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(reports.size(), 4u);
        EXPECT_EQ(reports[0], std::make_pair(0.0, true));
        EXPECT_EQ(reports[3], std::make_pair(0.5, false));
    }
    handle.cancel();
    dispatch::settle();
    clock->advance(std::chrono::seconds(5));
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports.size(), 4u);
}

TEST_F(Snapshots, RenameAndDelete) {
    MachineSnapshot first = takePlain(machine, "First");
    MachineSnapshot second = takePlain(machine, "Second");
    // An old file without "takenBy" gets one on rename; an empty agent list writes no key.
    json old = json::parse(readText(first.folder / "snapshot.json"));
    old.erase("takenBy");
    writeText(first.folder / "snapshot.json", old.dump());
    MachineSnapshots::rename(MachineSnapshots::list(machine.folder)[0], "Renamed");
    json renamed = json::parse(readText(first.folder / "snapshot.json"));
    EXPECT_EQ(renamed["takenBy"], "outside");
    EXPECT_FALSE(renamed.contains("agents"));
    auto list = MachineSnapshots::list(machine.folder);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Renamed");  // keeps its place
    EXPECT_EQ(list[0].createdAt, first.createdAt);

    MachineSnapshots::deleteSnapshot(list[1], false);
    EXPECT_FALSE(fs::exists(second.folder));
    EXPECT_NE(timeline().find("Snapshot \xE2\x80\x9CSecond\xE2\x80\x9D deleted from outside the VM."), std::string::npos);
    fs::remove_all(machine.folder / "Agent");
    MachineSnapshots::deleteSnapshot(list[0], true);
    EXPECT_FALSE(fs::exists(machine.folder / "Agent"));
    EXPECT_TRUE(MachineSnapshots::list(machine.folder).empty());
}

TEST_F(Snapshots, RoomEstimate) {
    MachineConfig config = machine.config();
    config.memorySize = 4ull << 30;
    SnapshotSpace off = MachineSnapshots::spaceNeeded(machine.folder, config, false);
    EXPECT_EQ(off.session, 0u);
    EXPECT_EQ(off.volume.empty(), false);
    EXPECT_TRUE(off.free.has_value());
    if (!off.clones) {
        EXPECT_EQ(off.copied, itemSize(machine.folder / "disk.qcow2") + 13);
        SnapshotSpace running = MachineSnapshots::spaceNeeded(machine.folder, config, true);
        EXPECT_EQ(running.needed, running.copied + (4ull << 30));  // Windows: one memory's worth
        config.guest = GuestOS::linux;
        SnapshotSpace linux = MachineSnapshots::spaceNeeded(machine.folder, config, true);
        EXPECT_EQ(linux.needed, linux.copied + 2 * (4ull << 30));
        config.session = MachineHardware(config);
        config.session->memorySize = 1 << 30;
        EXPECT_EQ(MachineSnapshots::spaceNeeded(machine.folder, config, true).session, 1u << 30);
    }
    SnapshotSpace tight{false, 10, 0, 10, 5, "Data"};
    EXPECT_TRUE(tight.shortageMessage().has_value());
    tight.free.reset();
    EXPECT_FALSE(tight.shortageMessage().has_value());
}

TEST_F(Snapshots, RevertToAShutDownSnapshot) {
    machine.setConfig([](MachineConfig& c) {
        c.account.name = "before";
        c.guestVersion = GuestVersion{"Windows 11", "1"};
        c.isProvisioned = false;
    });
    MachineSnapshot off = takePlain(machine, "Clean");
    fs::remove(off.folder / "tools-connected");  // the snapshot lacks what the machine has
    // The machine moves on: new disk contents, a saved session, other settings and account.
    writeSparse(machine.folder / "disk.qcow2", "disk v2", 4 << 20);
    writeText(machine.folder / "vars.fd", "vars v2");
    machine.suspend();
    machine.setConfig([](MachineConfig& c) {
        c.name = "Renamed machine";
        c.memorySize = 1 << 30;
        c.account.name = "after";
        c.isProvisioned = true;
        c.guestVersion.reset();
        c.session = MachineHardware(c);
        c.ownNetwork = NetworkChoice{NetworkMode::hostOnly, std::nullopt};
    });
    MachineSnapshots::revert(machine.folder, off, GuestOS::windows, {});
    EXPECT_EQ(readText(machine.folder / "disk.qcow2").substr(0, 7), "disk v1");
    EXPECT_EQ(readText(machine.folder / "vars.fd"), "vars v1");
    EXPECT_FALSE(fs::exists(machine.folder / "Suspended Session"));
    EXPECT_FALSE(fs::exists(machine.folder / "tools-connected"));
    MachineConfig after = machine.config();
    EXPECT_FALSE(after.session);
    EXPECT_EQ(after.name, "Renamed machine");  // the user's settings stay
    EXPECT_EQ(after.memorySize, 1u << 30);
    EXPECT_EQ(after.ownNetwork->mode, NetworkMode::hostOnly);
    EXPECT_EQ(after.account.name, "before");  // the guest's installed state comes back
    EXPECT_FALSE(after.isProvisioned);
    EXPECT_EQ(after.guestVersion, (GuestVersion{"Windows 11", "1"}));
    EXPECT_NE(timeline().find("Reverted to \xE2\x80\x9C" "Clean\xE2\x80\x9D"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(machine.folder))
        EXPECT_EQ(entry.path().filename().string().find(".revert"), std::string::npos) << entry.path();

    // The snapshot is untouched: reverting again gives the same files.
    auto once = machineState(machine.folder);
    MachineSnapshots::revert(machine.folder, off, GuestOS::windows, {});
    EXPECT_EQ(machineState(machine.folder), once);
}

TEST_F(Snapshots, RevertToASessionTakesItsHardware) {
    machine.suspend();
    MachineHardware recorded;
    recorded.cpuCount = 2;
    recorded.memorySize = 3u << 30;
    recorded.speakersEnabled = true;
    machine.setConfig([&](MachineConfig& c) {
        c.session = recorded;
        c.agentOS = AgentOSSetup{true, "old start", {{"image", "\"img:1\""}}};
    });
    MachineSnapshot on = takePlain(machine, "Running");
    machine.setConfig([](MachineConfig& c) {
        c.memorySize = 16u << 30;
        c.agentOS = AgentOSSetup{false, "new start", {{"image", "\"img:2\""}}};
    });
    MachineSnapshots::revert(machine.folder, on, GuestOS::windows, {std::string("agent-token"), std::string("hi")});
    MachineConfig after = machine.config();
    EXPECT_EQ(after.session, recorded);
    EXPECT_EQ(after.memorySize, 16u << 30);
    EXPECT_EQ(after.agentOS, (AgentOSSetup{false, "new start", {{"image", "\"img:1\""}}}));
    EXPECT_TRUE(fs::exists(machine.folder / "Suspended Session" / "ram.bin"));
    json journal = json::parse(readText(machine.folder / "agent.json"));
    EXPECT_EQ(journal["reverts"][0]["agentToken"], "agent-token");

    // Without the snapshot's configuration every field stays and the session is the current hardware's.
    fs::remove(on.folder / "config.json");
    machine.setConfig([](MachineConfig& c) { c.account.name = "kept"; });
    MachineSnapshots::revert(machine.folder, on, GuestOS::windows, {});
    after = machine.config();
    EXPECT_EQ(after.account.name, "kept");
    EXPECT_EQ(after.session, MachineHardware(after));
}

TEST_F(Snapshots, ARevertInterruptedAtAnyStepLeavesTheMachineAsItWas) {
    machine.suspend("ram before");
    MachineSnapshot off = takePlain(machine, "Clean");
    writeSparse(machine.folder / "disk.qcow2", "disk v2", 4 << 20);
    writeText(machine.folder / "tpm.state", "tpm v2");
    machine.setConfig([](MachineConfig& c) { c.account.name = "now"; });
    fs::remove_all(off.folder / "Suspended Session");  // the snapshot has no session: the swap removes one
    const auto before = machineState(machine.folder);
    const fs::path backup = root / "backup";
    fs::create_directories(backup);
    for (const auto& entry : fs::directory_iterator(machine.folder))
        if (entry.path().filename() != "Snapshots" && entry.path().filename() != "Agent")
            fs::copy(entry.path(), backup / entry.path().filename(), fs::copy_options::recursive);

    std::vector<std::pair<std::string, std::string>> points;
    MachineSnapshots::setRevertFaultHook([&](std::string_view step, std::string_view item) {
        points.emplace_back(step, item);
    });
    MachineSnapshots::revert(machine.folder, off, GuestOS::windows, {});
    const auto reverted = machineState(machine.folder);
    ASSERT_GE(points.size(), 8u);

    auto restoreBefore = [&] {
        for (const auto& entry : fs::directory_iterator(machine.folder))
            if (entry.path().filename() != "Snapshots" && entry.path().filename() != "Agent") fs::remove_all(entry.path());
        for (const auto& entry : fs::directory_iterator(backup))
            fs::copy(entry.path(), machine.folder / entry.path().filename(), fs::copy_options::recursive);
        ASSERT_EQ(machineState(machine.folder), before);
    };
    for (size_t failAt = 0; failAt < points.size(); ++failAt) {
        SCOPED_TRACE(points[failAt].first + " " + points[failAt].second);
        // An error at this step: the revert undoes itself before it throws.
        restoreBefore();
        size_t reached = 0;
        MachineSnapshots::setRevertFaultHook([&](std::string_view, std::string_view) {
            if (reached++ == failAt) throw std::runtime_error("interrupted");
        });
        EXPECT_THROW(MachineSnapshots::revert(machine.folder, off, GuestOS::windows, {}), std::runtime_error);
        EXPECT_EQ(machineState(machine.folder), before);
        EXPECT_EQ(machine.config().account.name, "now");
        MachineSnapshots::setRevertFaultHook(nullptr);
        MachineSnapshots::revert(machine.folder, off, GuestOS::windows, {});
        EXPECT_EQ(machineState(machine.folder), reverted);

        // The process dies at this step: the next revert (or an explicit recovery) finds the machine
        // as it was, then completes.
        restoreBefore();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            size_t steps = 0;
            MachineSnapshots::setRevertFaultHook([&](std::string_view, std::string_view) {
                if (steps++ == failAt) ::_exit(0);
            });
            try {
                MachineSnapshots::revert(machine.folder, off, GuestOS::windows, {});
            } catch (...) {
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        MachineSnapshots::recoverInterruptedRevert(machine.folder, GuestOS::windows);
        EXPECT_EQ(machineState(machine.folder), before);
        EXPECT_EQ(machine.config().account.name, "now");
        MachineSnapshots::revert(machine.folder, off, GuestOS::windows, {});
        EXPECT_EQ(machineState(machine.folder), reverted);
    }
    MachineSnapshots::setRevertFaultHook(nullptr);
}

// The test worker, started and ready; `steps` reads what it says it begins.
struct Worker {
    pid_t pid = -1;
    FILE* steps = nullptr;
};

Worker startWorker(const std::string& mode, const fs::path& folder, const fs::path& settings) {
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(BRISEL_MODEL_TEST_WORKER, BRISEL_MODEL_TEST_WORKER, mode.c_str(), folder.c_str(), settings.c_str(),
                "windows", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    Worker worker{child, ::fdopen(out[0], "r")};
    char line[64];
    if (!worker.steps || !std::fgets(line, sizeof line, worker.steps) || std::string(line) != "ready\n") {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        if (worker.steps) std::fclose(worker.steps);
        return {};
    }
    return worker;
}

// Kills the worker once it has begun `steps` more steps, a moment (up to `delay`) into the last.
void killAfter(Worker& worker, int steps, std::chrono::microseconds delay) {
    char line[64];
    for (int i = 0; i < steps && std::fgets(line, sizeof line, worker.steps); ++i) {
    }
    ::usleep(useconds_t(delay.count()));
    ::kill(worker.pid, SIGKILL);
    ::waitpid(worker.pid, nullptr, 0);
    std::fclose(worker.steps);
}

// Entries in the folder that only a writer or a revert under way should leave.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.find(".writing-") != std::string::npos || name.ends_with(".reverting") ||
            name.ends_with(".reverted-from") || name == ".revert-in-progress")
            found.push_back(name);
    }
    return found;
}

// A machine with two snapshots that differ in every way a revert changes: "A" (account alice, its
// own firmware variables, shut down) and "B" (account bob, other variables, a saved session).
class KilledReverts : public Snapshots {
protected:
    void SetUp() override {
        Snapshots::SetUp();
        machine.suspend("ram B");
        writeText(machine.folder / "vars.fd", "vars B");
        machine.setConfig([](MachineConfig& c) { c.account.name = "bob"; });
        takePlain(machine, "B");
        fs::remove_all(machine.folder / "Suspended Session");
        writeText(machine.folder / "vars.fd", "vars A");
        machine.setConfig([](MachineConfig& c) { c.account.name = "alice"; });
        takePlain(machine, "A");
        KeptPasswords::setStore(std::make_shared<MemoryPasswords>());
    }
    void TearDown() override { KeptPasswords::setStore(nullptr); }

    // The bundle read as the app reads it must be one snapshot's state whole.
    void expectOneWholeState() {
        MachineConfig config = MachineConfigFile::read(machine.folder);
        const std::string vars = readText(machine.folder / "vars.fd");
        const bool suspended = fs::exists(machine.folder / "Suspended Session" / "ram.bin");
        if (config.account.name == "alice") {
            EXPECT_EQ(vars, "vars A");
            EXPECT_FALSE(suspended);
            EXPECT_FALSE(config.session);
        } else {
            EXPECT_EQ(config.account.name, "bob");
            EXPECT_EQ(vars, "vars B");
            EXPECT_TRUE(suspended);
            EXPECT_TRUE(config.session);
        }
    }
};

TEST_F(KilledReverts, ARevertKilledAtAnyMomentReadsAsOneWholeState) {
    std::mt19937 random(38);
    // A revert here begins about 16 steps; a kill lands in one of the first two reverts.
    std::uniform_int_distribution<int> steps(0, 32), delay(0, 500);
    int halfWay = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Worker worker = startWorker("revert", machine.folder, defaults.folder());
        ASSERT_GT(worker.pid, 0);
        killAfter(worker, steps(random), std::chrono::microseconds(delay(random)));
        halfWay += MachineSnapshots::hasInterruptedRevert(machine.folder);
        expectOneWholeState();
    }
    EXPECT_GT(halfWay, 0) << "no kill landed in the middle of a swap: the test shows nothing";
}

TEST_F(KilledReverts, TheNextWriteLeavesNothingOfKilledWritersAndReverts) {
    std::mt19937 random(14);
    std::uniform_int_distribution<int> steps(1, 20), delay(0, 500);
    size_t left = 0;
    for (int round = 0; round < 70; ++round) {
        Worker worker = startWorker(round < 50 ? "write" : "revert", machine.folder, defaults.folder());
        ASSERT_GT(worker.pid, 0);
        killAfter(worker, steps(random), std::chrono::microseconds(delay(random)));
        left = std::max(left, leftovers(machine.folder).size());
    }
    EXPECT_GT(left, 0u) << "no kill landed half way: the test shows nothing";
    MachineConfigFile::update(machine.folder, [](MachineConfig& c) { c.name = "After the kills"; });
    EXPECT_EQ(leftovers(machine.folder), std::vector<std::string>{});
    expectOneWholeState();
}

TEST_F(Snapshots, AHostileNameIsOneEscapedTimelineLine) {
    // A line break that forges a genuine-looking entry, a NUL and bytes that are not UTF-8.
    const std::string name = "Evil\n- 2026-01-01T00:00:00.000Z: Reverted to \xE2\x80\x9C" "clean\xE2\x80\x9D." +
                             std::string(1, '\0') + "x\xFF\xFE";
    MachineSnapshot snapshot = takePlain(machine, name);
    MachineSnapshots::rename(snapshot, name);
    MachineSnapshots::deleteSnapshot(snapshot, false);

    std::vector<std::string> lines;
    std::istringstream text(timeline());
    for (std::string line; std::getline(text, line);)
        if (!line.empty() && line != "# Timeline") lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << timeline();
    const std::string escaped = "\xE2\x80\x9C" "Evil\\n- 2026-01-01T00:00:00.000Z: Reverted to \xE2\x80\x9C" "clean\xE2\x80\x9D.\\x00x"
                                "\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\x9D";
    EXPECT_NE(lines[0].find(": Snapshot " + escaped + " taken from outside the VM, shut down."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(": Snapshot " + escaped + " deleted from outside the VM."), std::string::npos) << lines[1];
}

TEST_F(Snapshots, AJournalIsFollowedOnlyForTheMachinesOwnFiles) {
    // A journal that names something outside the machine's files: that entry is not touched.
    writeText(root / "outside", "keep");
    writeText(machine.folder / ".revert-in-progress",
              R"({"items": ["../outside", "vars.fd", "config.json"], "present": ["config.json"]})");
    EXPECT_EQ(MachineConfigFile::read(machine.folder).name, "Dev box");
    EXPECT_EQ(readText(root / "outside"), "keep");
    EXPECT_FALSE(fs::exists(machine.folder / "vars.fd"));  // moved in by the revert: the machine had none
    EXPECT_FALSE(fs::exists(machine.folder / ".revert-in-progress"));

    // An older journal, a list of what the machine had: the guest in config.json names the rest.
    writeText(machine.folder / ".vars.fd.reverted-from", "vars mine");
    writeText(machine.folder / "vars.fd", "vars the snapshot's");
    writeText(machine.folder / ".revert-in-progress", R"(["disk.qcow2", "vars.fd", "config.json"])");
    MachineConfigFile::update(machine.folder, [](MachineConfig& c) { c.name = "Renamed"; });
    EXPECT_EQ(readText(machine.folder / "vars.fd"), "vars mine");
    EXPECT_FALSE(fs::exists(machine.folder / "tpm.state"));
    EXPECT_TRUE(fs::exists(machine.folder / "disk.qcow2"));
    EXPECT_EQ(leftovers(machine.folder), std::vector<std::string>{});

    // One that cannot be read: what was set aside goes back, nothing else is removed.
    writeText(machine.folder / ".disk.qcow2.reverted-from", "disk mine");
    writeText(machine.folder / ".revert-in-progress", R"({"items": [1, 2]})");
    EXPECT_TRUE(MachineSnapshots::recoverInterruptedRevert(machine.folder));
    EXPECT_EQ(readText(machine.folder / "disk.qcow2"), "disk mine");
    EXPECT_EQ(readText(machine.folder / "vars.fd"), "vars mine");
    EXPECT_EQ(MachineConfigFile::read(machine.folder).name, "Renamed");
}

TEST(Timeline, TextIsEscapedToStayOneLine) {
    const struct {
        std::string given;
        std::string written;
    } cases[] = {
        {"plain \xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9", "plain \xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9"},
        {"a\r\nb\tc\\d", "a\\r\\nb\\tc\\\\d"},
        {std::string("nul\0bell\x07" "del\x7F", 13), "nul\\x00bell\\x07del\\x7F"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9next\xC2\x85", "line\\u{2028}para\\u{2029}next\\u{85}"},
        // Not UTF-8: a stray continuation byte, a cut-off sequence, an overlong form, a surrogate.
        {"\x80|\xE2\x80|\xC0\xAF|\xED\xA0\x80", "\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|"
                                                 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"emoji \xF0\x9F\x98\x80", "emoji \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(AgentJournal::timelineText(c.given), c.written) << c.given;
}

TEST(SnapshotText, RevertDescriptions) {
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    MachineSnapshot s;
    s.hasSession = true;
    std::string text = MachineSnapshots::revertDescription(s, false);
    EXPECT_EQ(text.rfind("It goes back to where it was on ", 0), 0u);
    EXPECT_NE(text.find(", suspended: starting it goes on from there. What it has now is lost, unless you take a "
                        "snapshot of it first."),
              std::string::npos);
    s.hasSession = false;
    EXPECT_EQ(MachineSnapshots::revertDescription(s, true).rfind("It turns off, and goes back to how it was on ", 0), 0u);
    EXPECT_EQ(joinSentences({"A.", "", "B."}, "en"), "A. B.");
    EXPECT_EQ(joinSentences({"A.", "", "B."}, "zh-Hans"), "A.B.");
    EXPECT_EQ(joinSentences({"A.", "B."}, "ja"), "A.B.");
    EXPECT_EQ(joinSentences({}, "en"), "");
}

TEST(SmallFunctions, DefaultMemoryAndLogs) {
    constexpr uint64_t gib = uint64_t(1) << 30;
    EXPECT_EQ(defaultMemorySize(8 * gib, 128 << 20, 64 * gib), 4 * gib);
    EXPECT_EQ(defaultMemorySize(24 * gib, 128 << 20, 64 * gib), 12 * gib);
    EXPECT_EQ(defaultMemorySize(64 * gib, 128 << 20, 64 * gib), 16 * gib);
    EXPECT_EQ(defaultMemorySize(24 * gib + 12345, 128 << 20, 64 * gib) % (1 << 20), 0u);
    EXPECT_EQ(defaultMemorySize(24 * gib, 128 << 20, 2 * gib), 2 * gib);
    EXPECT_EQ(logsFolder().filename(), "Brisel");
    EXPECT_EQ(logsFolder().parent_path().filename(), "Logs");
}

TEST(SnapshotsOnBtrfs, ClonedTakeAndRevert) {
    files::testing::BtrfsLoopMount volume;
    if (!volume.available()) GTEST_SKIP() << volume.reason();
    ScopedDefaults defaults;
    MachineBundle machine(volume.path() / "Clone.brisel");
    // Real data, not a hole, so that the clone has extents to share.
    writeText(machine.folder / "disk.qcow2", std::string(8 << 20, 'd'));
    ::sync();
    EXPECT_TRUE(MachineSnapshots::volumeClones(machine.folder));
    MachineConfig config = machine.config();
    SnapshotSpace space = MachineSnapshots::spaceNeeded(machine.folder, config, false);
    EXPECT_TRUE(space.clones);
    EXPECT_EQ(space.needed, 0u);

    auto work = std::make_shared<SnapshotWork>();
    MachineSnapshot snapshot = MachineSnapshots::take("Cloned", machine.folder, GuestOS::windows, std::nullopt, {},
                                                      std::nullopt, [&](const fs::path& hidden) {
                                                          MachineSnapshots::copyMachineFiles(
                                                              machine.folder, hidden, GuestOS::windows, work.get());
                                                      });
    EXPECT_EQ(work->total, 0u);  // cloned: nothing to copy, indeterminate progress
    EXPECT_EQ(MachineSnapshots::progressOf(*work).second, true);
    ::sync();
    EXPECT_LT(MachineSnapshots::spaceUsed(snapshot), int64_t(1 << 20));  // the disk is shared with the machine

    writeText(machine.folder / "disk.qcow2", std::string(8 << 20, 'e'));
    MachineSnapshots::revert(machine.folder, snapshot, GuestOS::windows, {});
    EXPECT_EQ(readText(machine.folder / "disk.qcow2"), std::string(8 << 20, 'd'));
    ::sync();
    EXPECT_EQ(files::privateSize(machine.folder / "disk.qcow2"), 0u);  // a clone of the snapshot's disk
}

}  // namespace
}  // namespace brisel
