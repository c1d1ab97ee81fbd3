#pragma once
// The cover over a guest's screen while the guest sets itself up: a dimmed backdrop, a progress ring
// with the product logo turning in it, the step's title and percentage, a sentence with the time
// left, and "Let Me See It", which after a confirmation hands the screen back early. It swallows every
// click outside its button; its owner decides when it shows.
#include "machine/app/SetupMask.h"
#include "machine/windows/WindowsSession.h"  // SetupMask
#include "platform/dispatch/TimerSource.h"

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace brisel {

class EnergyFill;

// The product logo: "Logo.svg" in the bundle's resources, else two folders above the bundle in
// "Resources/"; the first that exists is loaded (a failed load gives none). Made once per process.
const std::optional<QImage>& setupLogo();

class SetupRingView : public QWidget {
public:
    static constexpr int band = 21;
    explicit SetupRingView(QWidget* parent = nullptr);
    ~SetupRingView() override;
    std::optional<double> fraction;
    EnergyFill* energy() const { return m_energy; }
    void setLevel(std::optional<double> level);
    // A fresh set of squares at the same level, in place of the old one (when they animate).
    void renewEnergy();
    QRect logoRect() const;
    // The logo's turn now: one slow turn every 20 seconds, counter-clockwise.
    double logoAngleDegrees() const;
    void stop();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    EnergyFill* m_energy = nullptr;
    std::unique_ptr<EnergyFill> m_owned;
    std::optional<dispatch::Time> m_turnStart;
    bool m_windowClosed = false;
};

// "Brisel is preparing <system> for you", the warning, and Wait (Escape) / OK (Return).
class LetMeSeeConfirmation : public QFrame {
public:
    LetMeSeeConfirmation(const std::string& system, std::function<void()> show, std::function<void()> wait,
                         QWidget* parent = nullptr);
    QPushButton* okButton() const { return m_ok; }
    QPushButton* waitButton() const { return m_wait; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* m_ok;
    QPushButton* m_wait;
    std::function<void()> m_show;
    std::function<void()> m_onWait;
};

class SetupCoverView : public QWidget {
public:
    explicit SetupCoverView(std::function<void()> letMeSeeAction);
    ~SetupCoverView() override;

    void update(const SetupMask& mask, const std::string& name);
    void refreshSitBack();
    void stop();
    void confirmLetMeSee();

    std::string titleText() const;
    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* sitBackLabel() const { return m_sitBackLabel; }
    QPushButton* letMeSeeButton() const { return m_letMeSee; }
    SetupRingView* ring() const { return m_ring; }
    LetMeSeeConfirmation* popover() const { return m_popover; }
    int layouts() const { return m_layouts; }
    void layOut();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> m_letMeSeeAction;
    SetupRingView* m_ring;
    QLabel* m_titleLabel;
    QLabel* m_sitBackLabel;
    QPushButton* m_letMeSee;
    std::optional<SetupMask> m_mask;
    std::string m_name;
    SetupEstimate m_estimate;
    std::optional<dispatch::TimerSource> m_sitBackTimer;
    QPointer<LetMeSeeConfirmation> m_popover;
    int m_layouts = 0;
};

}  // namespace brisel
