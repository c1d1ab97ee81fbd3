#pragma once
// A session whose state the test sets, recording what was asked of it.
#include "machine/app/VMSession.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel::testing {

class FakeVMSession : public VMSession {
public:
    explicit FakeVMSession(std::string kind = "fake") : kind(std::move(kind)) {}

    std::string kind;
    MachineStatus currentStatus = MachineStatus::stopped;
    bool pausable = true;
    bool pauseTakes = true;  // the pause leaves the machine paused
    std::vector<std::string> calls;
    std::optional<std::string> blockReason;
    bool canSnapshot = true;
    std::function<void()> snapshotFails;  // throws what taking a snapshot fails with
    std::function<void()> revertFails;
    std::filesystem::path bundle;
    MachineConfig configuration;

    UUID id() const override { return configuration.id; }
    std::string name() const override { return configuration.name; }
    std::filesystem::path folder() const override { return bundle; }
    const MachineConfig& config() const override { return configuration; }
    MachineStatus status() const override { return currentStatus; }
    bool canPause() const override { return pausable; }
    dispatch::Task<void> handleCommand(MachineLink::Command, std::optional<UUID>, std::optional<std::string>) override {
        calls.push_back("command");
        co_return;
    }
    void sendReport(const std::optional<UUID>& request) override { calls.push_back(request ? "report+request" : "report"); }
    void show(bool activate) override { calls.push_back(activate ? "show activate" : "show"); }
    dispatch::Task<void> start() override {
        calls.push_back(agentCommands ? "start by agent" : "start");
        co_return;
    }
    dispatch::Task<void> pause() override {
        calls.push_back("pause");
        if (pauseTakes) currentStatus = MachineStatus::paused;
        co_return;
    }
    dispatch::Task<void> resume() override { calls.push_back("resume"); co_return; }
    dispatch::Task<void> stop() override { calls.push_back("stop"); co_return; }
    dispatch::Task<void> restart() override { calls.push_back("restart"); co_return; }
    dispatch::Task<void> reset() override { calls.push_back("reset"); co_return; }
    dispatch::Task<void> forceStop(bool finishing) override {
        calls.push_back(finishing ? "forceStop finishing" : "forceStop");
        co_return;
    }
    void beginQuit() override { calls.push_back("beginQuit"); }
    void cancelQuit() override { calls.push_back("cancelQuit"); }
    bool prepareAnswer = true;  // what prepareToQuit answers: the machine is no longer active
    dispatch::Task<bool> prepareToQuit() override {
        calls.push_back("prepareToQuit");
        co_return prepareAnswer;
    }
    bool drop(const std::vector<std::filesystem::path>&) override { return false; }
    bool canReinstallTools() const override { return false; }
    void reinstallTools() override {}
    bool canTakeSnapshot() const override { return canSnapshot; }
    std::optional<std::string> snapshotBlockReason() const override { return blockReason; }
    dispatch::Task<MachineSnapshot> takeSnapshot(std::string name) override {
        calls.push_back("takeSnapshot " + name);
        if (snapshotFails) snapshotFails();
        co_return MachineSnapshot{};
    }
    dispatch::Task<void> revertToSnapshot(UUID) override {
        calls.push_back("revert");
        if (revertFails) revertFails();
        co_return;
    }
    void cancelSnapshot() override { calls.push_back("cancelSnapshot"); }
};

}  // namespace brisel::testing
