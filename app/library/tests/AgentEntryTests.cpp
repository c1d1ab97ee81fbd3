#include "app/library/CodingAgentCatalogue.h"
#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/MachineReport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using Location = Machine::AgentLocation;

// A catalogue whose agents the test describes; it records what it was asked to do.
class FakeCatalogue final : public CodingAgentCatalogue {
public:
    std::mutex lock;
    std::vector<std::string> calls;
    bool settingsFile = true;
    CodingAgentEntry existing = CodingAgentEntry::missing;
    std::string displayName(CodingAgent agent) override { return agent == CodingAgent::claude ? "Claude Code" : "Agent"; }
    bool hasSettingsFile(CodingAgent) override { return settingsFile; }
    void setServer(CodingAgent, const std::string& name, const std::optional<AgentServerCommand>& command) override {
        record(std::string(command ? "set " : "unset ") + name + (command ? " " + command->arguments.at(1) : ""));
    }
    CodingAgentEntry status(CodingAgent, const std::string&, const std::optional<AgentServerCommand>&) override {
        return existing;
    }
    AgentOutcome runAdd(CodingAgent, const std::string& name, const AgentServerCommand&, int, const std::string& success,
                        const std::string&) override {
        record("cli add " + name);
        return {true, success};
    }
    AgentOutcome runRemove(CodingAgent, const std::string& name, int, const std::string& success, const std::string&) override {
        record("cli remove " + name);
        return {true, success};
    }
    bool tryLock() override { return m_configLock.try_lock(); }
    void unlock() override { m_configLock.unlock(); }
    std::mutex m_configLock;

private:
    void record(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
};

class AgentEntryTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        catalogue = std::make_shared<FakeCatalogue>();
        CodingAgentCatalogue::set(catalogue);
        fs::path program = folder() / "BriselMachine";
        std::ofstream(program) << "#!/bin/sh\n";
        fs::permissions(program, fs::perms::owner_all);
        setMachineProgramPath(program);
        MachineConfig c = config("Dev");
        c.id = UUID::parse("0A1B2C3D-0000-4000-8000-00000000ABCD").value();
        machine = std::make_unique<Machine>(makeBundle(c), c);
    }
    void TearDown() override {
        machine.reset();
        setMachineProgramPath({});
        CodingAgentCatalogue::set(nullptr);
        LibraryFixture::TearDown();
    }
    void running() {
        machine->process = MachineProcess::open(::getpid());
        machine->setStatus(MachineStatus::running);
        machine->setToolsChangeAgents(true);
    }
    void settle(const std::function<bool()>& until) {
        for (int i = 0; i < 4000 && !until(); ++i)
            if (!dispatch::drainMain()) ::usleep(250);
    }
    // Answers the last posted command as the machine process would.
    void answer(std::optional<std::string> failure) {
        MachineReport report;
        report.id = machine->id();
        report.processID = ::getpid();
        report.status = MachineStatus::running;
        report.completed = UUID::parse(*port->posts.back().request);
        report.failure = std::move(failure);
        auto held = machine->process;
        machine->applyReport(report);
        machine->process = held;  // the stand-in is no machine program, so the report can't adopt it
        machine->setToolsChangeAgents(true);
    }
    std::shared_ptr<FakeCatalogue> catalogue;
    std::unique_ptr<Machine> machine;
};

TEST_F(AgentEntryTest, NamesAndEntries) {
    EXPECT_EQ(machine->agentServerName(), "brisel-0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(machine->agentServerCommand().arguments,
              (std::vector<std::string>{"--mcp", "0A1B2C3D-0000-4000-8000-00000000ABCD"}));
    machine->agentStatus = CodingAgentStatus{{"claude", "codex"}, {"claude"}};
    EXPECT_EQ(machine->agentEntry(CodingAgent::claude, Location::guest), CodingAgentEntry::outdated);
    EXPECT_EQ(machine->agentEntry(CodingAgent::codex, Location::guest), CodingAgentEntry::current);
    EXPECT_EQ(machine->agentEntry(CodingAgent::grok, Location::guest), CodingAgentEntry::missing);
    EXPECT_EQ(machine->agentEntry(CodingAgent::grok, Location::host), CodingAgentEntry::missing);
    machine->setAgentResult(Machine::AgentResult{"old", false});
    machine->setAgentLocation(Location::host);
    EXPECT_EQ(machine->agentResult(), std::nullopt);
}

TEST_F(AgentEntryTest, AGuestAddNeedsARunningMachine) {
    std::optional<bool> added;
    dispatch::spawn(dispatch::main(), machine->addToAgent(CodingAgent::claude, Location::guest),
                    [&](dispatch::Result<bool> r) { added = r.value(); });
    settle([&] { return added.has_value(); });
    EXPECT_EQ(added, false);
    EXPECT_EQ(machine->agentResult(), (Machine::AgentResult{Machine::startFirstText, true}));
    EXPECT_TRUE(port->posts.empty());
    EXPECT_EQ(machine->agentChange(), std::nullopt);

    running();
    added.reset();
    dispatch::spawn(dispatch::main(), machine->addToAgent(CodingAgent::claude, Location::guest),
                    [&](dispatch::Result<bool> r) { added = r.value(); });
    settle([&] { return !port->posts.empty(); });
    ASSERT_EQ(port->posts.back().command, "registerAgent");
    EXPECT_EQ(port->posts.back().argument, "claude");
    // A second change while this one runs is refused and changes nothing.
    std::optional<bool> second;
    dispatch::spawn(dispatch::main(), machine->addToAgent(CodingAgent::codex, Location::host),
                    [&](dispatch::Result<bool> r) { second = r.value(); });
    settle([&] { return second.has_value(); });
    EXPECT_EQ(second, false);
    EXPECT_EQ(machine->agentChange()->agent, CodingAgent::claude);
    answer(std::nullopt);
    settle([&] { return added.has_value(); });
    EXPECT_EQ(added, true);
    EXPECT_EQ(machine->agentResult()->message,
              "Claude Code is connected inside \u201CDev\u201D. Restart the agent to load Brisel.");
    EXPECT_EQ(port->posts.back().command, "agentStatus");  // the refresh asks for a new status
}

TEST_F(AgentEntryTest, AHostAddWritesTheEntryEvenWhenTheApprovalAnswersWithAText) {
    running();
    machine->setAgentApprovalNeeded(true);
    catalogue->settingsFile = false;
    catalogue->existing = CodingAgentEntry::outdated;
    std::optional<bool> added;
    dispatch::spawn(dispatch::main(), machine->addToAgent(CodingAgent::claude, Location::host),
                    [&](dispatch::Result<bool> r) { added = r.value(); });
    settle([&] { return !port->posts.empty(); });
    ASSERT_EQ(port->posts.back().command, "authorizeAgents");
    answer(std::string("The administrator password was wrong."));
    settle([&] { return added.has_value(); });
    EXPECT_EQ(added, true);
    ASSERT_TRUE(machine->agentResult());
    EXPECT_TRUE(machine->agentResult()->failed);
    EXPECT_EQ(machine->agentResult()->message,
              "This VM was added to Claude Code on this Mac. Restart the agent to load its tools, which work while "
              "the VM runs. Administrator commands need Brisel Tools approved inside the VM: The administrator "
              "password was wrong.");
    std::vector<std::string> expected = {"cli remove brisel-0a1b2c3d-0000-4000-8000-00000000abcd",
                                         "cli add brisel-0a1b2c3d-0000-4000-8000-00000000abcd"};
    EXPECT_EQ(catalogue->calls, expected);
    EXPECT_EQ(machine->hostAgentEntries().at(CodingAgent::claude), CodingAgentEntry::outdated);
}

TEST_F(AgentEntryTest, HostChangesAndTheirRefusals) {
    std::optional<bool> added;
    dispatch::spawn(dispatch::main(), machine->addToAgent(CodingAgent::codex, Location::host),
                    [&](dispatch::Result<bool> r) { added = r.value(); });
    settle([&] { return added.has_value(); });
    EXPECT_EQ(added, true);
    EXPECT_EQ(catalogue->calls.back(), "set brisel-0a1b2c3d-0000-4000-8000-00000000abcd 0A1B2C3D-0000-4000-8000-00000000ABCD");

    // The configuration lock held elsewhere: refused at once, without waiting.
    catalogue->m_configLock.lock();
    bool done = false;
    dispatch::spawn(dispatch::main(), machine->removeFromAgent(CodingAgent::codex, Location::host),
                    [&](dispatch::Result<void>) { done = true; });
    settle([&] { return done; });
    catalogue->m_configLock.unlock();
    EXPECT_EQ(machine->agentResult(),
              (Machine::AgentResult{"Another coding agent is being configured. Try again in a moment.", true}));

    // No relay program: the add says so.
    setMachineProgramPath(folder() / "missing");
    added.reset();
    dispatch::spawn(dispatch::main(), machine->addToAgent(CodingAgent::codex, Location::host),
                    [&](dispatch::Result<bool> r) { added = r.value(); });
    settle([&] { return added.has_value(); });
    EXPECT_EQ(added, false);
    EXPECT_EQ(machine->agentResult()->message, "Brisel's relay for agents is missing. Reinstall Brisel, then try again.");
}

}  // namespace
}  // namespace brisel
