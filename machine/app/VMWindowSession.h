#pragma once
// The machine window's view of its session: what the content view, the stopped screen, the cover and
// the banners read (observable getters: an ObservedUpdate that reads them re-runs when they change) and
// the operations their buttons call. Main thread only.
#include "machine/windows/WindowsSession.h"  // SetupMask
#include "platform/dispatch/Task.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineStatus.h"

#include <QImage>

#include <optional>
#include <string>

class QWidget;

namespace brisel {

struct FileTransfer {
    std::string text;
    double fraction = 0;
    friend bool operator==(const FileTransfer&, const FileTransfer&) = default;
};

class VMWindowSession {
public:
    virtual ~VMWindowSession();

    virtual std::string name() const = 0;
    virtual MachineConfig config() const = 0;
    virtual MachineStatus status() const = 0;
    // The running machine, compared by identity; none while stopped or suspended.
    virtual const void* virtualMachine() const = 0;
    virtual std::optional<SetupMask> setupMask() const = 0;
    virtual std::optional<std::string> lastError() const = 0;
    virtual bool canRestart() const = 0;
    virtual std::optional<QImage> stoppedScreenImage() const = 0;
    virtual std::optional<double> progress() const = 0;
    virtual std::optional<FileTransfer> transfer() const = 0;
    virtual double transferBarInset() const = 0;
    virtual std::optional<std::string> recoveryNotice() const = 0;
    virtual std::optional<std::string> appsNotice() const = 0;
    virtual bool setupNeedsHelp() const = 0;

    // A new view showing the machine's screen, and the state pushed into it (run inside an observation).
    virtual QWidget* makeScreenView() = 0;
    virtual void updateScreenView(QWidget* view) = 0;

    virtual void liftSetupMask() = 0;
    virtual void dismissSetupHelp() = 0;
    virtual void cancelTransfer() = 0;
    virtual dispatch::Task<void> start() = 0;
    virtual dispatch::Task<void> startFresh() = 0;
    virtual dispatch::Task<void> resume() = 0;
};

}  // namespace brisel
