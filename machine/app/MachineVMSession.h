#pragma once
// A macOS or Linux machine's session as the machine process drives it: the delegate, the window and the
// snapshot prompts talk to `VMSession`; the machine session underneath keeps its own richer interface.
// Main queue only.
#include "machine/app/VMSession.h"
#include "machine/session/MachineSession.h"

#include <memory>

namespace brisel {

class MachineVMSession final : public VMSession, public std::enable_shared_from_this<MachineVMSession> {
public:
    // Makes the machine session of the folder (throwing its errors unchanged) and wraps it.
    static std::shared_ptr<MachineVMSession> make(const std::filesystem::path& machine, BaseImage base,
                                                  MachineSession::Parts parts);
    static std::shared_ptr<MachineVMSession> make(const std::filesystem::path& machine, BaseImage base);
    explicit MachineVMSession(std::shared_ptr<MachineSession> session);
    ~MachineVMSession() override;

    const std::shared_ptr<MachineSession>& machineSession() const { return m_session; }

    UUID id() const override;
    std::string name() const override;
    std::filesystem::path folder() const override;
    const MachineConfig& config() const override;
    MachineStatus status() const override;
    bool canPause() const override;

    dispatch::Task<void> handleCommand(MachineLink::Command command, std::optional<UUID> request,
                                       std::optional<std::string> argument) override;
    void sendReport(const std::optional<UUID>& request = {}) override;
    void show(bool activate) override;

    dispatch::Task<void> start() override;
    dispatch::Task<void> pause() override;
    dispatch::Task<void> resume() override;
    dispatch::Task<void> stop() override;
    dispatch::Task<void> restart() override;
    dispatch::Task<void> reset() override;
    dispatch::Task<void> forceStop(bool finishing) override;

    void beginQuit() override;
    void cancelQuit() override;
    dispatch::Task<bool> prepareToQuit() override;

    bool drop(const std::vector<std::filesystem::path>& files) override;
    // Reinstalling the tools is the tools installer's, which macOS and Linux machines lack here: never offered.
    bool canReinstallTools() const override;
    void reinstallTools() override;

    bool canTakeSnapshot() const override;
    std::optional<std::string> snapshotBlockReason() const override;
    dispatch::Task<MachineSnapshot> takeSnapshot(std::string name) override;
    dispatch::Task<void> revertToSnapshot(UUID snapshot) override;
    void cancelSnapshot() override;

private:
    std::shared_ptr<MachineSession> m_session;
};

}  // namespace brisel
