#include "machine/app/MachineContentView.h"

#include "machine/app/GlassBanner.h"
#include "machine/app/MachineStateOverlay.h"
#include "machine/app/SetupCoverView.h"
#include "machine/app/TransferBarView.h"
#include "machine/app/ViewFading.h"
#include "machine/app/VMWindowSession.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "shared/observation/ObservedUpdate.h"

#include <QLabel>
#include <QPainter>

#include <cmath>

namespace brisel {

namespace {

const QColor yellow(255, 204, 0);

class BlackView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::black); }
};

}  // namespace

MachineContentView::MachineContentView(std::shared_ptr<VMWindowSession> session)
    : m_session(std::move(session)), m_background(new BlackView(this)), m_stateOverlay(new MachineStateOverlayView),
      m_helpBanner(new GlassBanner("hand.raised.fill", yellow, true, std::nullopt)),
      m_transferBar(new TransferBarView), m_recoveryBanner(new GlassBanner(std::nullopt, std::nullopt, false, std::nullopt)),
      m_appsBanner(new GlassBanner("macwindow.on.rectangle", yellow, true, std::nullopt)) {
    resize(1024, 800);
    m_helpBanner->label()->setText("The setup seems to wait for something. Finish it in the window.");
    for (QWidget* view : std::initializer_list<QWidget*>{m_stateOverlay, m_helpBanner, m_appsBanner, m_transferBar,
                                                        m_recoveryBanner}) {
        view->hide();
    }
    std::weak_ptr<VMWindowSession> weakSession = m_session;
    QPointer<MachineContentView> weak(this);
    m_helpBanner->onClose = [weakSession] {
        if (auto session = weakSession.lock()) session->dismissSetupHelp();
    };
    m_appsBanner->onClose = [weak] {
        if (!weak) return;
        weak->m_hiddenAppsNotice = weak->m_session->appsNotice();
        weak->updateApps();
    };
    m_transferBar->onCancel = [weakSession] {
        if (auto session = weakSession.lock()) session->cancelTransfer();
    };
    auto observe = [this, weak](void (MachineContentView::*update)()) {
        m_observations.push_back(std::make_unique<ObservedUpdate>([weak, update] {
            if (weak) (weak.data()->*update)();
        }));
    };
    observe(&MachineContentView::updateScreen);
    observe(&MachineContentView::updateStateOverlay);
    observe(&MachineContentView::updateCover);
    observe(&MachineContentView::updateTransfer);
    observe(&MachineContentView::updateRecovery);
    observe(&MachineContentView::updateApps);
}

MachineContentView::~MachineContentView() { stopObserving(); }

SetupCoverView* MachineContentView::cover() const { return m_cover; }

void MachineContentView::stopObserving() {
    for (auto& observation : m_observations) observation->cancel();
    if (m_screenInput) m_screenInput->cancel();
    if (m_stopped) m_stopped->stopObserving();
    if (m_cover) m_cover->stop();
}

void MachineContentView::placeBelowOverlay(QWidget* view) {
    if (view->parentWidget() == this) return;
    view->setParent(this);
    if (m_stateOverlay->parentWidget() == this) view->stackUnder(m_stateOverlay);
}

void MachineContentView::updateScreen() {
    const void* machine = m_session->virtualMachine();
    if (machine) {
        if (m_stopped) {
            m_stopped->stopObserving();
            delete m_stopped;
            m_stopped = nullptr;
        }
        if (machine != m_screenMachine) {
            if (QWidget* view = m_session->makeScreenView()) {
                m_screenInput.reset();
                delete m_screen;
                view->setParent(this);
                view->stackUnder(m_background);
                m_background->stackUnder(view);
                view->show();
                m_screen = view;
                m_screenMachine = machine;
                QPointer<MachineContentView> weak(this);
                QPointer<QWidget> weakView(view);
                dispatch::main().async([weak, weakView] {
                    if (weak && weakView && weak->m_screen == weakView) weak->startScreenInput(weakView);
                });
            }
        }
    } else {
        m_screenInput.reset();
        delete m_screen;
        m_screen = nullptr;
        m_screenMachine = nullptr;
        if (!m_stopped) {
            m_stopped = new StoppedScreenView(m_session);
            m_stopped->setParent(this);
            m_stopped->stackUnder(m_background);
            m_background->stackUnder(m_stopped);
            m_stopped->show();
        }
    }
    layOut();
}

void MachineContentView::startScreenInput(QWidget* view) {
    QPointer<QWidget> weakView(view);
    std::weak_ptr<VMWindowSession> weakSession = m_session;
    m_screenInput = std::make_unique<ObservedUpdate>([weakView, weakSession] {
        auto session = weakSession.lock();
        if (session && weakView) session->updateScreenView(weakView);
    });
    if (view->focusPolicy() != Qt::NoFocus && window()) view->setFocus();
}

void MachineContentView::updateStateOverlay() {
    const MachineStatus status = m_session->status();
    const void* machine = m_session->virtualMachine();
    MachineStateOverlayView::Configuration c;
    c.status = status;
    c.name = m_session->name();
    const MachineConfig config = m_session->config();
    c.guest = config.guest;
    c.symbolName = config.symbolName();
    c.progress = m_session->progress();
    std::weak_ptr<VMWindowSession> weakSession = m_session;
    c.action = [weakSession] {
        dispatch::spawn(dispatch::main(), [](std::weak_ptr<VMWindowSession> weak) -> dispatch::Task<void> {
            if (auto session = weak.lock()) co_await session->resume();
        }(weakSession));
    };
    m_stateOverlay->configure(std::move(c));
    if (m_stateOverlay->parentWidget() != this) {
        m_stateOverlay->setParent(this);
        m_stateOverlay->raise();
        m_stateOverlay->hide();
    }
    const bool shown = machine && (status == MachineStatus::paused || status == MachineStatus::saving ||
                                   status == MachineStatus::takingSnapshot || status == MachineStatus::reverting);
    fadeView(m_stateOverlay, shown);
    layOut();
}

void MachineContentView::updateCover() {
    auto mask = m_session->setupMask();
    if (mask) {
        if (!m_cover) {
            std::weak_ptr<VMWindowSession> weakSession = m_session;
            auto* cover = new SetupCoverView([weakSession] {
                if (auto session = weakSession.lock()) session->liftSetupMask();
            });
            setViewAlpha(cover, 0);
            cover->setParent(this);
            if (m_helpBanner->parentWidget() == this) {
                cover->stackUnder(m_helpBanner);
            } else if (m_stateOverlay->parentWidget() == this) {
                cover->stackUnder(m_stateOverlay);
            }
            cover->hide();
            m_cover = cover;
            layOut();
        }
        m_cover->update(*mask, m_session->name());
        fadeView(m_cover, true);
        m_cover->setFocus();  // keys go to the cover, never to the guest
    } else if (m_cover) {
        QPointer<SetupCoverView> leaving = m_cover;
        m_cover = nullptr;
        leaving->stop();
        fadeView(leaving, false);
        // Removed once its fade has ended.
        dispatch::main().asyncAfter(std::chrono::milliseconds(250), [leaving] {
            if (leaving) leaving->deleteLater();
        });
    }
    placeBelowOverlay(m_helpBanner);
    fadeView(m_helpBanner, m_session->setupNeedsHelp());
    layOut();
}

void MachineContentView::updateTransfer() {
    auto transfer = m_session->transfer();
    if (transfer) m_transferBar->update(QString::fromStdString(transfer->text), transfer->fraction);
    if (m_transferBar->parentWidget() != this) {
        m_transferBar->setParent(this);
        m_transferBar->raise();
        m_transferBar->hide();
    }
    fadeView(m_transferBar, transfer.has_value());
    layOut();
}

void MachineContentView::updateRecovery() {
    auto notice = m_session->recoveryNotice();
    if (notice) m_recoveryBanner->label()->setText(QString::fromStdString(*notice));
    if (m_recoveryBanner->parentWidget() != this) {
        m_recoveryBanner->setParent(this);
        m_recoveryBanner->raise();
    }
    m_recoveryBanner->setVisible(notice.has_value());
    layOut();
}

void MachineContentView::updateApps() {
    auto notice = m_session->appsNotice();
    if (notice) {
        m_appsBanner->label()->setText(QString::fromStdString(*notice));
        if (m_hiddenAppsNotice && *m_hiddenAppsNotice != *notice) m_hiddenAppsNotice.reset();
    } else {
        m_hiddenAppsNotice.reset();
    }
    placeBelowOverlay(m_appsBanner);
    fadeView(m_appsBanner, notice && notice != m_hiddenAppsNotice && m_session->virtualMachine());
    layOut();
}

bool MachineContentView::wantsTransparentTitleBar() const { return m_session->setupMask().has_value(); }

void MachineContentView::resizeEvent(QResizeEvent*) { layOut(); }

void MachineContentView::layOut() {
    const QRect safe = rect();
    auto fill = [](QWidget* view, const QRect& frame) {
        if (view && view->geometry() != frame) view->setGeometry(frame);
    };
    fill(m_background, m_cover ? rect() : safe);
    fill(m_screen, safe);
    fill(m_stopped, safe);
    fill(m_stateOverlay, safe);
    fill(m_cover, rect());
    auto place = [&](GlassBanner* banner, int top) {
        QSize size = banner->fittingSize();
        fill(banner, QRect(int(std::lround(safe.left() + safe.width() / 2.0 - size.width() / 2.0)), top, size.width(),
                           size.height()));
    };
    place(m_helpBanner, safe.top() + 16);
    // The apps banner sits below the help banner when that shows (no terminal banner here).
    int appsTop = safe.top() + 16 + (m_helpBanner->isVisible() ? m_helpBanner->height() + 8 : 0);
    place(m_appsBanner, appsTop);
    place(m_recoveryBanner, safe.top() + 64);
    QSize bar = m_transferBar->fittingSize();
    const int inset = int(std::lround(m_session->transferBarInset()));
    fill(m_transferBar, QRect(int(std::lround((width() - bar.width()) / 2.0)), safe.bottom() + 1 - inset - bar.height(),
                              bar.width(), bar.height()));
}

}  // namespace brisel
