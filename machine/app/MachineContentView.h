#pragma once
// The root view of a machine's window: the live screen or, while no virtual machine runs, the
// stopped screen; the state overlay of a paused or busy machine; the setup cover; the glass banners
// and the transfer bar. It never polls: observations re-run small updates when the session's values
// they read change.
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

class GlassBanner;
class MachineStateOverlayView;
class ObservedUpdate;
class SetupCoverView;
class StoppedScreenView;
class TransferBarView;
class VMWindowSession;

class MachineContentView : public QWidget {
public:
    explicit MachineContentView(std::shared_ptr<VMWindowSession> session);
    ~MachineContentView() override;

    // The window is going away: every observation ends, the cover stops.
    void stopObserving();

    QWidget* background() const { return m_background; }
    QWidget* screen() const { return m_screen.data(); }
    StoppedScreenView* stopped() const { return m_stopped; }
    MachineStateOverlayView* stateOverlay() const { return m_stateOverlay; }
    SetupCoverView* cover() const;
    GlassBanner* helpBanner() const { return m_helpBanner; }
    GlassBanner* recoveryBanner() const { return m_recoveryBanner; }
    GlassBanner* appsBanner() const { return m_appsBanner; }
    TransferBarView* transferBar() const { return m_transferBar; }
    // Whether the window's title bar should be transparent (over the setup cover).
    bool wantsTransparentTitleBar() const;
    void layOut();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateScreen();
    void startScreenInput(QWidget* view);
    void updateStateOverlay();
    void updateCover();
    void updateTransfer();
    void updateRecovery();
    void updateApps();
    void placeBelowOverlay(QWidget* view);

    std::shared_ptr<VMWindowSession> m_session;
    QWidget* m_background;
    QPointer<QWidget> m_screen;
    const void* m_screenMachine = nullptr;
    StoppedScreenView* m_stopped = nullptr;
    MachineStateOverlayView* m_stateOverlay;
    QPointer<SetupCoverView> m_cover;
    GlassBanner* m_helpBanner;
    TransferBarView* m_transferBar;
    GlassBanner* m_recoveryBanner;
    GlassBanner* m_appsBanner;
    std::optional<std::string> m_hiddenAppsNotice;
    std::vector<std::unique_ptr<ObservedUpdate>> m_observations;
    std::unique_ptr<ObservedUpdate> m_screenInput;
};

}  // namespace brisel
