#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/UnixConnection.h"
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/virtualization/EFIVariableStore.h"
#include "platform/virtualization/ScriptedGuest.h"
#include "platform/virtualization/VirtualMachine.h"

#include <unistd.h>

namespace virtualization {
namespace {

namespace fs = std::filesystem;
using brisel::testing::TemporaryFolder;
using brisel::testing::writeWhole;
using namespace std::chrono_literals;

// Runs main-queue work until `done` holds or five seconds pass.
bool runMainUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!dispatch::drainMain()) std::this_thread::sleep_for(2ms);
    }
    return true;
}

class RecordingDelegate final : public VirtualMachineDelegate {
public:
    int guestStops = 0;
    std::vector<MachineError> errors;
    void guestDidStop(VirtualMachine&) override { ++guestStops; }
    void didStopWithError(VirtualMachine&, const MachineError& error) override { errors.push_back(error); }
};

class VirtualMachineTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::shared_ptr<ScriptedGuest> guest = std::make_shared<ScriptedGuest>("2.1");
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VirtualMachine> machine;

    VirtualMachineConfiguration configuration(uint64_t memory = 256ull << 20) {
        if (!fs::exists(folder / "vars")) createEFIVariableStore(folder / "vars");
        VirtualMachineConfiguration c;
        c.platform = Platform{};
        c.bootLoader = BootLoader{BootLoader::Kind::efi, folder / "vars", {}, std::nullopt, {}};
        c.memorySize = memory;
        c.socketDevices = 1;
        return c;
    }

    void SetUp() override {
        machine = VirtualMachine::make(configuration(), folder / "runtime", guest);
        machine->setDelegate(delegate);
    }

    std::optional<MachineError> wait(const std::function<void(VirtualMachine::Completion)>& operation) {
        bool done = false;
        std::optional<MachineError> result;
        operation([&](std::optional<MachineError> error) {
            result = error;
            done = true;
        });
        EXPECT_TRUE(runMainUntil([&] { return done; }));
        return result;
    }
    std::optional<MachineError> start() { return wait([&](auto c) { machine->start(c); }); }

    // Listens on the tools port as the session does and answers the connection that arrives.
    std::shared_ptr<std::optional<brisel::UnixConnection>> listenForTools() {
        auto accepted = std::make_shared<std::optional<brisel::UnixConnection>>();
        machine->socketDevice()->setListener(ScriptedGuest::toolsPort, [accepted](std::shared_ptr<SocketConnection> c) {
            accepted->emplace(::dup(c->fileDescriptor()));
            return true;
        });
        return accepted;
    }
};

TEST_F(VirtualMachineTest, StartSaysHelloAndAShutdownLineStopsThroughTheDelegate) {
    auto tools = listenForTools();
    EXPECT_FALSE(start());
    EXPECT_EQ(machine->state(), VirtualMachine::State::running);
    ASSERT_TRUE(runMainUntil([&] { return tools->has_value(); }));
    EXPECT_EQ((*tools)->readLine(5s), "hello 2.1");
    (*tools)->sendLine("trim");
    EXPECT_EQ((*tools)->readLine(5s), "trimmed");
    (*tools)->sendLine("shutdown");
    ASSERT_TRUE(runMainUntil([&] { return delegate->guestStops == 1; }));
    EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
}

TEST_F(VirtualMachineTest, HostStopNeverCallsTheDelegate) {
    EXPECT_FALSE(start());
    EXPECT_FALSE(wait([&](auto c) { machine->stop(c); }));
    EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
    runMainUntil([] { return !dispatch::drainMain(); });
    EXPECT_EQ(delegate->guestStops, 0);
    EXPECT_TRUE(delegate->errors.empty());
}

TEST_F(VirtualMachineTest, PowerButtonAsksTheGuest) {
    EXPECT_FALSE(machine->requestStop());  // not running
    EXPECT_FALSE(start());
    guest->setObeysPowerButton(false);
    EXPECT_TRUE(machine->requestStop());
    runMainUntil([] { return !dispatch::drainMain(); });
    EXPECT_EQ(machine->state(), VirtualMachine::State::running);
    guest->setObeysPowerButton(true);
    EXPECT_TRUE(machine->requestStop());
    ASSERT_TRUE(runMainUntil([&] { return delegate->guestStops == 1; }));
}

TEST_F(VirtualMachineTest, OperationsRefusedInTheWrongState) {
    EXPECT_EQ(wait([&](auto c) { machine->pause(c); })->code, MachineError::invalidVirtualMachineState);
    EXPECT_EQ(wait([&](auto c) { machine->saveMachineStateTo(folder / "state", c); })->code,
              MachineError::invalidVirtualMachineState);
    EXPECT_FALSE(start());
    EXPECT_TRUE(start());  // already running
    EXPECT_EQ(wait([&](auto c) { machine->restoreMachineStateFrom(folder / "state", c); })->code,
              MachineError::invalidVirtualMachineState);
}

TEST_F(VirtualMachineTest, SaveAndRestoreOneFile) {
    auto tools = listenForTools();
    EXPECT_FALSE(start());
    ASSERT_TRUE(runMainUntil([&] { return tools->has_value(); }));
    EXPECT_FALSE(wait([&](auto c) { machine->pause(c); }));
    EXPECT_FALSE(wait([&](auto c) { machine->saveMachineStateTo(folder / "state.vzvmsave", c); }));
    EXPECT_TRUE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_FALSE(wait([&](auto c) { machine->stop(c); }));

    // A new machine of the same configuration (a new process) restores it paused; the guest reconnects
    // when it runs again, without booting.
    auto restored = VirtualMachine::make(configuration(), folder / "runtime", guest);
    tools->reset();
    restored->socketDevice()->setListener(ScriptedGuest::toolsPort, [tools](std::shared_ptr<SocketConnection> c) {
        tools->emplace(::dup(c->fileDescriptor()));
        return true;
    });
    EXPECT_FALSE(wait([&](auto c) { restored->restoreMachineStateFrom(folder / "state.vzvmsave", c); }));
    EXPECT_EQ(restored->state(), VirtualMachine::State::paused);
    EXPECT_FALSE(wait([&](auto c) { restored->resume(c); }));
    ASSERT_TRUE(runMainUntil([&] { return tools->has_value(); }));
    EXPECT_EQ((*tools)->readLine(5s), "hello 2.1");
    EXPECT_EQ(guest->boots(), 1);
}

TEST_F(VirtualMachineTest, RestoreRefusesAnotherConfigurationsState) {
    EXPECT_FALSE(start());
    EXPECT_FALSE(wait([&](auto c) { machine->pause(c); }));
    EXPECT_FALSE(wait([&](auto c) { machine->saveMachineStateTo(folder / "state", c); }));
    EXPECT_FALSE(wait([&](auto c) { machine->stop(c); }));
    auto other = VirtualMachine::make(configuration(512ull << 20), folder / "runtime", guest);
    auto error = wait([&](auto c) { other->restoreMachineStateFrom(folder / "state", c); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, MachineError::restore);
    EXPECT_EQ(other->state(), VirtualMachine::State::stopped);
    const std::string damaged[] = {"", "BRSLSTA1", std::string(200, 'x')};
    for (const auto& bytes : damaged) {
        writeWhole(folder / "bad", bytes);
        EXPECT_EQ(wait([&](auto c) { machine->restoreMachineStateFrom(folder / "bad", c); })->code, MachineError::restore);
    }
}

TEST_F(VirtualMachineTest, InjectedFailures) {
    machine->failures().start = MachineError{MachineError::internalError, "No."};
    EXPECT_EQ(start()->message, "No.");
    EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
    EXPECT_FALSE(start());
    EXPECT_FALSE(wait([&](auto c) { machine->pause(c); }));
    machine->failures().save = MachineError{MachineError::save, "The disk is full."};
    EXPECT_EQ(wait([&](auto c) { machine->saveMachineStateTo(folder / "state", c); })->code, MachineError::save);
    EXPECT_FALSE(fs::exists(folder / "state"));
    EXPECT_EQ(machine->state(), VirtualMachine::State::paused);
}

}  // namespace
}  // namespace virtualization

#include "foundation/tests/FuzzReplay.h"
#include "platform/virtualization/FuzzTargets.h"

namespace virtualization {
namespace {

TEST(VirtualizationFuzzInputs, ReplayWithoutCrashing) {
    brisel::testing::replayFuzzInputs(BRISEL_VIRTUALIZATION_FUZZ_INPUTS, {{"files", fuzzStandInFile}});
}

TEST(SavedStateFile, OnlyAWholeFileOfThisConfigurationGivesItsRecord) {
    std::vector<uint8_t> print(32, 7);
    std::string record = "scripted-guest 1\n";
    std::string file = "BRSLSTA1" + std::string(print.begin(), print.end());
    for (int i = 0; i < 8; ++i) file.push_back(char(uint64_t(record.size()) >> (8 * i)));
    file += record;
    EXPECT_EQ(VirtualMachine::savedStateRecord(file, print), record);
    std::vector<uint8_t> other(32, 8);
    EXPECT_FALSE(VirtualMachine::savedStateRecord(file, other));
    EXPECT_FALSE(VirtualMachine::savedStateRecord(file.substr(0, file.size() - 1), print));  // cut short
    EXPECT_FALSE(VirtualMachine::savedStateRecord(file + "x", print));                        // trailing bytes
    EXPECT_FALSE(VirtualMachine::savedStateRecord("BRSLSTA1", print));
}

}  // namespace
}  // namespace virtualization
