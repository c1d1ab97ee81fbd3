#include "machine/app/MachineWindow.h"

#include "machine/app/MachineContentView.h"
#include "machine/app/SessionConveniences.h"
#include "machine/app/VMSession.h"
#include "machine/app/VMWindowSession.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Queue.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>

namespace brisel {

TakesMacShortcuts::~TakesMacShortcuts() = default;

namespace {

// The window as the session conveniences see it.
class WindowHandle final : public SessionWindow {
public:
    explicit WindowHandle(MachineWindow* window, bool* closingByPause) : m_window(window), m_closingByPause(closingByPause) {}
    bool isVisible() const override { return m_window && m_window->isVisible(); }
    bool isFullScreen() const override { return m_window && m_window->isFullScreen(); }
    void toggleFullScreen() override {
        if (!m_window) return;
        if (m_window->isFullScreen()) {
            m_window->showNormal();
        } else {
            m_window->showFullScreen();
        }
    }
    void close() override {
        if (!m_window) return;
        *m_closingByPause = true;  // the pause is done: this close goes through
        m_window->close();
        *m_closingByPause = false;
    }

private:
    QPointer<MachineWindow> m_window;
    bool* m_closingByPause;
};

}  // namespace

MachineWindow::MachineWindow(const UUID& machine, std::shared_ptr<VMWindowSession> windowSession,
                             std::weak_ptr<VMSession> session, defaults::Store& defaults, Hooks hooks)
    : m_autosaveName("Brisel." + machine.string()), m_defaults(defaults), m_session(std::move(session)),
      m_hooks(std::move(hooks)), m_content(new MachineContentView(windowSession)),
      m_pauser(std::make_shared<PauseBeforeClose>(m_hooks.terminate ? m_hooks.terminate : [] {})) {
    m_handle = std::make_shared<WindowHandle>(this, &m_closingByPause);
    setCentralWidget(m_content);
    setWindowTitle(QString::fromStdString(windowSession->name()));
    setMinimumSize(640, 400);
    resize(1440, 900);
    qApp->installEventFilter(this);
}

MachineWindow::~MachineWindow() {
    qApp->removeEventFilter(this);
    m_content->stopObserving();
}

std::optional<std::string> MachineWindow::fullScreenDefaultsKey() const {
    if (m_autosaveName.empty()) return std::nullopt;
    return m_autosaveName + ".fullScreen";
}

void MachineWindow::rememberFullScreen() {
    auto key = fullScreenDefaultsKey();
    if (!key || !(isVisible() || isMinimized())) return;
    m_defaults.set(*key, isFullScreen());
}

void MachineWindow::restoreFullScreen() {
    auto key = fullScreenDefaultsKey();
    if (!key || !m_defaults.boolean(*key).value_or(false)) return;
    std::weak_ptr<SessionWindow> weak = m_handle;
    dispatch::main().async([weak] {
        if (auto window = weak.lock()) enterFullScreen(*window);
    });
}

void MachineWindow::closeEvent(QCloseEvent* event) {
    if (!m_closingByPause) {
        rememberFullScreen();
        if (!m_pauser->shouldClose(m_handle, m_session.lock())) {
            event->ignore();
            return;
        }
    }
    event->accept();
    if (m_hooks.onClose) m_hooks.onClose();
}

bool MachineWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ShortcutOverride) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this) return false;
    auto* taker = dynamic_cast<TakesMacShortcuts*>(widget);
    if (!taker) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (taker->takesShortcut(*key)) {
        key->accept();  // the view gets the key press; the menus never see it
        return true;
    }
    taker->shortcutPassedOn();
    return false;
}

}  // namespace brisel
