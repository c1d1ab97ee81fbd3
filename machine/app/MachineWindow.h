#pragma once
// A machine's window: its content view, the full-screen memory, the Mac shortcuts a screen view takes
// before the menus, and what closing means (a running machine pauses first). The Windows machine's
// window and the virtualization-framework one are built on it.
#include "foundation/UUID.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QKeyEvent;

namespace defaults {
class Store;
}

namespace brisel {

class MachineContentView;
class PauseBeforeClose;
class SessionWindow;
class VMSession;
class VMWindowSession;

// A view that turns Mac shortcuts into guest key presses before the menus see them. In Qt this is the
// shortcut-override event: a view that takes the shortcut accepts it and gets the key press instead
// of the menus.
class TakesMacShortcuts {
public:
    virtual ~TakesMacShortcuts();
    virtual bool takesShortcut(const QKeyEvent& event) = 0;
    virtual void shortcutPassedOn() = 0;
};

class MachineWindow : public QMainWindow {
public:
    struct Hooks {
        std::function<void()> onClose;
        std::function<void()> terminate;  // asks the application to end after a zero delay
    };
    MachineWindow(const UUID& machine, std::shared_ptr<VMWindowSession> windowSession, std::weak_ptr<VMSession> session,
                  defaults::Store& defaults, Hooks hooks);
    ~MachineWindow() override;

    MachineContentView* content() const { return m_content; }
    PauseBeforeClose& pauseBeforeClose() const { return *m_pauser; }
    std::shared_ptr<SessionWindow> handle() const { return m_handle; }

    // "Brisel.<UUID>.fullScreen"; none without an autosave name.
    std::optional<std::string> fullScreenDefaultsKey() const;
    void rememberFullScreen();
    // Re-enters full screen on the next turn of the main queue when it was remembered.
    void restoreFullScreen();
    const std::string& autosaveName() const { return m_autosaveName; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string m_autosaveName;
    defaults::Store& m_defaults;
    std::weak_ptr<VMSession> m_session;
    Hooks m_hooks;
    MachineContentView* m_content;
    std::shared_ptr<PauseBeforeClose> m_pauser;
    std::shared_ptr<SessionWindow> m_handle;
    bool m_closingByPause = false;
};

}  // namespace brisel
