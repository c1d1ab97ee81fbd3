#pragma once
// The dark overlay over a stopped machine's picture or over a paused or busy live screen: the play
// button, the guest's symbol and the machine's name, its state, an error message and, for a saved
// session that can't be restored, "Restart". The stopped screen shows it over the last picture.
#include "shared/model/GuestOS.h"
#include "shared/model/MachineStatus.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace brisel {

class ObservedUpdate;
class PlayButton;
class VMWindowSession;

class MachineStateOverlayView : public QWidget {
public:
    struct Configuration {
        MachineStatus status = MachineStatus::stopped;
        std::string name;
        GuestOS guest = GuestOS::macOS;
        std::string symbolName;
        std::optional<double> progress;
        std::optional<std::string> message;
        std::function<void()> action = [] {};
        std::function<void()> restart;  // none: no "Restart"
    };

    MachineStateOverlayView();
    void configure(Configuration configuration);

    PlayButton* playButton() const { return m_playButton; }
    QLabel* nameLabel() const { return m_nameLabel; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* messageLabel() const { return m_messageLabel; }
    QPushButton* restartButton() const { return m_restartButton; }
    void play();
    void restartPressed();
    void layOut();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    PlayButton* m_playButton;
    QLabel* m_logo;
    QLabel* m_nameLabel;
    QLabel* m_statusLabel;
    QLabel* m_messageLabel;
    QPushButton* m_restartButton;
    Configuration m_configuration;
};

// The stopped machine's last picture under the overlay, kept in step with its session.
class StoppedScreenView : public QWidget {
public:
    explicit StoppedScreenView(std::shared_ptr<VMWindowSession> session);
    ~StoppedScreenView() override;
    void stopObserving();
    MachineStateOverlayView* overlay() const { return m_overlay; }
    const QImage& image() const { return m_image; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void update();
    std::shared_ptr<VMWindowSession> m_session;
    QImage m_image;
    MachineStateOverlayView* m_overlay;
    std::unique_ptr<ObservedUpdate> m_observation;
};

}  // namespace brisel
