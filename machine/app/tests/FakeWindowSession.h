#pragma once
// A window session whose state the test sets; its values are observable, as a session's are.
#include "machine/app/VMWindowSession.h"
#include "shared/observation/Observable.h"

#include <QWidget>

#include <string>
#include <vector>

namespace brisel::testing {

class FakeWindowSession : public VMWindowSession {
public:
    Observable<std::string> nameValue{std::string("Work PC")};
    Observable<MachineConfig> configValue;
    Observable<MachineStatus> statusValue{MachineStatus::stopped};
    Observable<const void*> machineValue{nullptr};
    Observable<std::optional<SetupMask>> maskValue;
    Observable<std::optional<std::string>> errorValue;
    Observable<bool> canRestartValue{false};
    Observable<std::optional<QImage>> imageValue;
    Observable<std::optional<double>> progressValue;
    Observable<std::optional<FileTransfer>> transferValue;
    Observable<std::optional<std::string>> recoveryValue;
    Observable<std::optional<std::string>> appsValue;
    Observable<bool> needsHelpValue{false};
    std::vector<std::string> calls;
    int screenViewsMade = 0;

    FakeWindowSession() {
        MachineConfig config;
        config.guest = GuestOS::windows;
        configValue.set(config);
    }
    std::string name() const override { return nameValue.get(); }
    MachineConfig config() const override { return configValue.get(); }
    MachineStatus status() const override { return statusValue.get(); }
    const void* virtualMachine() const override { return machineValue.get(); }
    std::optional<SetupMask> setupMask() const override { return maskValue.get(); }
    std::optional<std::string> lastError() const override { return errorValue.get(); }
    bool canRestart() const override { return canRestartValue.get(); }
    std::optional<QImage> stoppedScreenImage() const override { return imageValue.get(); }
    std::optional<double> progress() const override { return progressValue.get(); }
    std::optional<FileTransfer> transfer() const override { return transferValue.get(); }
    double transferBarInset() const override { return 72; }
    std::optional<std::string> recoveryNotice() const override { return recoveryValue.get(); }
    std::optional<std::string> appsNotice() const override { return appsValue.get(); }
    bool setupNeedsHelp() const override { return needsHelpValue.get(); }
    QWidget* makeScreenView() override {
        ++screenViewsMade;
        auto* view = new QWidget;
        view->setObjectName("screen");
        return view;
    }
    void updateScreenView(QWidget*) override { calls.push_back("updateScreenView"); }
    void liftSetupMask() override { calls.push_back("liftSetupMask"); }
    void dismissSetupHelp() override { calls.push_back("dismissSetupHelp"); }
    void cancelTransfer() override { calls.push_back("cancelTransfer"); }
    dispatch::Task<void> start() override { calls.push_back("start"); co_return; }
    dispatch::Task<void> startFresh() override { calls.push_back("startFresh"); co_return; }
    dispatch::Task<void> resume() override { calls.push_back("resume"); co_return; }
};

}  // namespace brisel::testing
