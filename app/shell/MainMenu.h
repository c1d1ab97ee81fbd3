#pragma once
// The app's one set of menu items. Without a global menu bar every top-level window carries a menu
// bar made from these items. Items with a target run it; the others go to the active window's
// controller and are enabled only while it handles them. Items of the library and terminal groups
// show only while such a window is active.
#include <QObject>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QMainWindow;
class QMenuBar;

namespace brisel {

// What a window's controller offers to untargeted items.
class MenuResponder {
public:
    virtual ~MenuResponder();
    virtual bool handles(const std::string& action) const = 0;
    virtual void perform(const std::string& action) = 0;
    // Which group's items the window shows: "library", "terminal" or "".
    virtual std::string menuGroup() const { return ""; }
};

struct MenuItemSpec {
    std::string menu;    // "app", "File", "Edit", "View", "Window", "Help"
    std::string title;   // empty for a separator
    std::string key;     // a key sequence in the toolkit's text form ("Ctrl+Q"), Command being Ctrl
    std::string action;
    bool targeted = false;   // MainMenu runs it
    std::string group;       // "library", "terminal" or ""
};

class MainMenu : public QObject {
    Q_OBJECT
public:
    MainMenu();
    ~MainMenu() override;

    static const std::vector<MenuItemSpec>& items();
    // Actions with MainMenu as their target.
    std::map<std::string, std::function<void()>> targets;

    // Gives the window a menu bar of these items; its controller answers the untargeted ones.
    void install(QMainWindow* window, MenuResponder* responder);
    // The window's menu bar as text ("File > Close\tCtrl+W", disabled items marked "(off)"), as it
    // is while that window is active: for tests and diagnostics.
    static std::string describe(QMenuBar* bar);
    // Brings enablement and group visibility in line with the window's responder.
    void refresh(QMainWindow* window);

private:
    std::map<QMainWindow*, MenuResponder*> m_responders;
};

}  // namespace brisel
