#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "shared/model/MachineReport.h"
#include "platform/files/Files.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/BriselMessage.h"
#include "shared/model/MachineConfigFile.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

#include <unistd.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

class SnapshotActionTest : public LibraryFixture {
protected:
    // Runs the task on the main queue until it ends; its outcome.
    template <class T>
    dispatch::Result<void> run(dispatch::Task<T> task, const std::function<void()>& whileRunning = {}) {
        std::optional<dispatch::Result<void>> outcome;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<void> result) { outcome = result; });
        for (int i = 0; i < 200000 && !outcome; ++i) {
            if (!dispatch::drainMain()) ::usleep(200);
            if (whileRunning) whileRunning();
        }
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(dispatch::Result<void>());
    }
    static std::string failureText(const dispatch::Result<void>& result) {
        try {
            result.value();
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }
};

void writeBytes(const fs::path& file, size_t size, char fill) {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, fill);
    for (size_t written = 0; written < size; written += block.size()) out.write(block.data(), std::min(block.size(), size - written));
}

TEST_F(SnapshotActionTest, TheAppTakesASnapshotOfASuspendedMachine) {
    MachineConfig c = config("S");
    fs::path bundle = makeBundle(c);
    writeBytes(bundle / "disk.asif", 1 << 20, 'd');
    writeBytes(bundle / "state.vzvmsave", 1 << 16, 's');
    Machine machine(bundle, c);
    ASSERT_EQ(machine.status(), MachineStatus::suspended);
    std::vector<MachineStatus> seen;
    auto token = machine.observe([&](Machine::Property p) {
        if (p == Machine::Property::status) seen.push_back(machine.status());
    });
    auto result = run(machine.takeSnapshot("  Before update \n"));
    ASSERT_TRUE(result.succeeded()) << failureText(result);
    EXPECT_EQ(seen, (std::vector{MachineStatus::takingSnapshot, MachineStatus::suspended}));
    ASSERT_EQ(machine.snapshots().size(), 1u);
    EXPECT_EQ(machine.snapshots()[0].name, "Before update");
    EXPECT_TRUE(machine.snapshots()[0].hasSession);
    EXPECT_FALSE(machine.snapshotWork);
    EXPECT_EQ(machine.progress(), std::nullopt);
    EXPECT_TRUE(port->posts.empty());
}

TEST_F(SnapshotActionTest, RefusalsComeBeforeAnythingChanges) {
    MachineConfig installing = config("I");
    installing.installation = MachineInstallation{};
    Machine a(makeBundle(installing), installing);
    a.process = MachineProcess::open(::getpid());
    EXPECT_EQ(failureText(run(a.takeSnapshot("x"))),
              "\u201CI\u201D is installing its system. Take a snapshot once it's installed.");
    EXPECT_TRUE(port->posts.empty());

    MachineConfig c = config("B");
    Machine b(makeBundle(c), c);
    b.snapshotWork = std::make_shared<SnapshotWork>();
    EXPECT_EQ(failureText(run(b.takeSnapshot("x"))), "\u201CB\u201D is busy. Try again in a moment.");
    b.snapshotWork.reset();
    b.setCompressions(1);
    EXPECT_EQ(failureText(run(b.revertSnapshot(MachineSnapshot{}))),
              "\u201CB\u201D is being compressed for transfer. Revert it once that's done.");
    EXPECT_EQ(b.status(), MachineStatus::stopped);
}

TEST_F(SnapshotActionTest, CancellingAnAppSideCopyLeavesNoSnapshot) {
    MachineConfig c = config("C");
    fs::path bundle = makeBundle(c);
    // A disk large enough that the copy is still under way when the cancel arrives, then more files.
    writeBytes(bundle / "disk.asif", size_t(256) << 20, 'd');
    writeBytes(bundle / "efi-vars.bin", 1 << 16, 'e');
    writeBytes(bundle / "root.ext4", 1 << 16, 'r');
    Machine machine(bundle, c);
    bool cancelled = false;
    auto result = run(machine.takeSnapshot("Never"), [&] {
        if (!cancelled && machine.status() == MachineStatus::takingSnapshot) {
            cancelled = true;
            dispatch::spawn(dispatch::main(), machine.cancelSnapshotWork());
        }
    });
    if (files::volumeClones(bundle).value_or(false)) GTEST_SKIP() << "this volume clones: the copy ends at once";
    EXPECT_TRUE(result.wasCancelled()) << failureText(result);
    EXPECT_TRUE(machine.snapshots().empty());
    EXPECT_TRUE(MachineSnapshots::list(bundle).empty());
    EXPECT_EQ(machine.status(), MachineStatus::stopped);
    EXPECT_FALSE(machine.snapshotWork);
}

TEST_F(SnapshotActionTest, WithAProcessTheCommandIsSentAndItsAnswerThrown) {
    MachineConfig c = config("P");
    Machine machine(makeBundle(c), c);
    machine.process = MachineProcess::open(::getpid());
    std::optional<dispatch::Result<void>> outcome;
    dispatch::spawn(dispatch::main(), machine.takeSnapshot(" Named "), [&](dispatch::Result<void> r) { outcome = r; });
    for (int i = 0; i < 100 && port->posts.empty(); ++i) dispatch::drainMain();
    ASSERT_EQ(port->posts.size(), 1u);
    EXPECT_EQ(port->posts[0].command, "takeSnapshot");
    EXPECT_EQ(port->posts[0].argument, "Named");
    MachineReport report;
    report.id = c.id;
    report.processID = ::getpid();
    report.status = MachineStatus::running;
    report.completed = UUID::parse(*port->posts[0].request);
    report.failure = "The snapshot was cancelled.";
    machine.applyReport(report);
    for (int i = 0; i < 100 && !outcome; ++i) dispatch::drainMain();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->wasCancelled());
}

TEST_F(SnapshotActionTest, RevertWithoutAProcessReadsTheConfigurationBack) {
    MachineConfig c = config("Old name");
    fs::path bundle = makeBundle(c);
    writeBytes(bundle / "disk.asif", 1 << 20, 'a');
    Machine machine(bundle, c);
    ASSERT_TRUE(run(machine.takeSnapshot("one")).succeeded());
    ASSERT_EQ(machine.snapshots().size(), 1u);
    MachineSnapshot snapshot = machine.snapshots()[0];

    // After the snapshot config.json gets another name behind the app's back, and the disk changes.
    MachineConfig renamed = machine.config();
    renamed.name = "New name";
    MachineConfigFile::write(bundle, renamed);
    writeBytes(bundle / "disk.asif", 1 << 20, 'b');
    machine.setLastError(std::string("old trouble"));

    int64_t revision = machine.externalSettingsRevision();
    ASSERT_TRUE(run(machine.revertSnapshot(snapshot)).succeeded());
    EXPECT_EQ(machine.config().name, "New name");
    EXPECT_EQ(machine.externalSettingsRevision(), revision + 1);
    EXPECT_EQ(machine.status(), MachineStatus::stopped);
    EXPECT_EQ(machine.lastError(), std::nullopt);
    EXPECT_EQ(readFile(bundle / "disk.asif").substr(0, 1), "a");
}

TEST_F(SnapshotActionTest, RenamingToBlanksIsRefused) {
    MachineConfig c = config("R");
    fs::path bundle = makeBundle(c);
    Machine machine(bundle, c);
    ASSERT_TRUE(run(machine.takeSnapshot("first")).succeeded());
    MachineSnapshot snapshot = machine.snapshots().at(0);
    std::string before = readFile(snapshot.folder / "snapshot.json");
    EXPECT_THROW(machine.renameSnapshot(snapshot, "   "), BriselMessage);
    EXPECT_EQ(readFile(snapshot.folder / "snapshot.json"), before);
    machine.renameSnapshot(snapshot, " second ");
    EXPECT_EQ(machine.snapshots().at(0).name, "second");
}

}  // namespace
}  // namespace brisel
