#include "app/shell/MainMenu.h"

#include <QAction>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace brisel {

MenuResponder::~MenuResponder() = default;

const std::vector<MenuItemSpec>& MainMenu::items() {
    // Services, Hide, Hide Others and Show All belong to the Mac's application menu and have no
    // counterpart on this desktop.
    static const std::vector<MenuItemSpec> list = {
        {"app", "About Brisel", "", "about", true, ""},
        {"app", "Check for Updates\u2026", "", "checkForUpdates", true, ""},
        {"app", "", "", "", false, ""},
        {"app", "Settings\u2026", "Ctrl+,", "openSettings", true, ""},
        {"app", "", "", "", false, ""},
        {"app", "Quit Brisel", "Ctrl+Q", "terminate:", true, ""},
        {"File", "New Tab", "Ctrl+T", "newTerminalTab:", false, ""},
        {"File", "Split Right", "Ctrl+D", "splitTerminalRight:", false, "terminal"},
        {"File", "Split Down", "Ctrl+Shift+D", "splitTerminalDown:", false, "terminal"},
        {"File", "Import from Parallels\u2026", "", "importFromParallels", true, ""},
        {"File", "Add Computer\u2026", "", "addComputer", true, ""},
        {"File", "Add Phone or Tablet\u2026", "", "addDevice", true, ""},
        {"File", "", "", "", false, ""},
        {"File", "Close", "Ctrl+W", "performClose:", false, ""},
        {"File", "Close Tab", "", "closeTerminalTab:", false, "terminal"},
        {"Edit", "Undo", "Ctrl+Z", "undo:", false, ""},
        {"Edit", "Redo", "Ctrl+Shift+Z", "redo:", false, ""},
        {"Edit", "", "", "", false, ""},
        {"Edit", "Cut", "Ctrl+X", "cut:", false, ""},
        {"Edit", "Copy", "Ctrl+C", "copy:", false, ""},
        {"Edit", "Paste", "Ctrl+V", "paste:", false, ""},
        {"Edit", "Delete", "", "delete:", false, ""},
        {"Edit", "Select All", "Ctrl+A", "selectAll:", false, ""},
        {"Edit", "", "", "", false, "terminal"},
        {"Edit", "Find\u2026", "Ctrl+F", "findInTerminal:", false, "terminal"},
        {"Edit", "Clear", "Ctrl+K", "clearTerminal:", false, "terminal"},
        {"View", "Virtual Machines", "Ctrl+1", "showMachinesTab:", false, "library"},
        {"View", "Remote", "Ctrl+2", "showRemoteTab:", false, "library"},
        {"View", "Containers", "Ctrl+3", "showContainersTab:", false, "library"},
        {"View", "Hub", "Ctrl+4", "showHubTab:", false, "library"},
        {"View", "", "", "", false, "library"},
        {"View", "Bigger", "Ctrl++", "makeTerminalTextBigger:", false, "terminal"},
        {"View", "Smaller", "Ctrl+-", "makeTerminalTextSmaller:", false, "terminal"},
        {"View", "Actual Size", "Ctrl+0", "makeTerminalTextActualSize:", false, "terminal"},
        {"View", "Faster Cursor Movement", "", "toggleFastCursorRepeat", true, "terminal"},
        {"View", "", "", "", false, "terminal"},
        {"View", "Zoom Pane", "Ctrl+Shift+Return", "zoomTerminalPane:", false, "terminal"},
        {"Window", "Minimize", "Ctrl+M", "performMiniaturize:", false, ""},
        {"Window", "Zoom", "", "performZoom:", false, ""},
        {"Window", "", "", "", false, ""},
        {"Window", "Show Previous Tab", "Ctrl+Shift+[", "selectPreviousTab:", false, ""},
        {"Window", "Show Next Tab", "Ctrl+Shift+]", "selectNextTab:", false, ""},
        {"Window", "", "", "", false, "terminal"},
        {"Window", "Select Previous Pane", "Ctrl+[", "selectPreviousTerminalPane:", false, "terminal"},
        {"Window", "Select Next Pane", "Ctrl+]", "selectNextTerminalPane:", false, "terminal"},
        {"Window", "Select Pane Above", "Ctrl+Alt+Up", "selectTerminalPaneAbove:", false, "terminal"},
        {"Window", "Select Pane Below", "Ctrl+Alt+Down", "selectTerminalPaneBelow:", false, "terminal"},
        {"Window", "Select Pane on the Left", "Ctrl+Alt+Left", "selectTerminalPaneLeft:", false, "terminal"},
        {"Window", "Select Pane on the Right", "Ctrl+Alt+Right", "selectTerminalPaneRight:", false, "terminal"},
        {"Window", "", "", "", false, ""},
        {"Window", "Brisel", "", "openLibrary", true, ""},
        {"Window", "Brisel Settings", "", "openSettings", true, ""},
        {"Window", "", "", "", false, ""},
        {"Window", "Bring All to Front", "", "arrangeInFront:", false, ""},
        {"Help", "Show Logs in the File Manager", "", "showLogs", true, ""},
        {"Help", "Show Crash Reports in the File Manager", "", "showCrashReports", true, ""},
    };
    return list;
}

MainMenu::MainMenu() = default;
MainMenu::~MainMenu() = default;

void MainMenu::install(QMainWindow* window, MenuResponder* responder) {
    m_responders[window] = responder;
    QObject::connect(window, &QObject::destroyed, this, [this, window] { m_responders.erase(window); });
    QMenuBar* bar = window->menuBar();
    bar->clear();
    std::map<std::string, QMenu*> menus;
    for (const char* name : {"app", "File", "Edit", "View", "Window", "Help"}) {
        menus[name] = bar->addMenu(QString::fromUtf8(std::string(name) == "app" ? "Brisel" : name));
    }
    for (const MenuItemSpec& spec : items()) {
        QMenu* menu = menus[spec.menu];
        QAction* action = spec.title.empty() ? menu->addSeparator() : menu->addAction(QString::fromStdString(spec.title));
        action->setProperty("briselAction", QString::fromStdString(spec.action));
        action->setProperty("briselGroup", QString::fromStdString(spec.group));
        action->setProperty("briselTargeted", spec.targeted);
        if (!spec.key.empty()) action->setShortcut(QKeySequence(QString::fromStdString(spec.key)));
        if (spec.title.empty()) continue;
        std::string name = spec.action;
        bool targeted = spec.targeted;
        QObject::connect(action, &QAction::triggered, this, [this, window, name, targeted] {
            if (targeted) {
                if (auto it = targets.find(name); it != targets.end() && it->second) it->second();
                return;
            }
            auto it = m_responders.find(window);
            if (it != m_responders.end() && it->second && it->second->handles(name)) it->second->perform(name);
        });
    }
    for (auto& [name, menu] : menus) {
        QObject::connect(menu, &QMenu::aboutToShow, this, [this, window] { refresh(window); });
    }
    refresh(window);
}

void MainMenu::refresh(QMainWindow* window) {
    auto it = m_responders.find(window);
    MenuResponder* responder = it == m_responders.end() ? nullptr : it->second;
    std::string group = responder ? responder->menuGroup() : "";
    for (QAction* top : window->menuBar()->actions()) {
        if (!top->menu()) continue;
        for (QAction* action : top->menu()->actions()) {
            std::string itemGroup = action->property("briselGroup").toString().toStdString();
            action->setVisible(itemGroup.empty() || itemGroup == group);
            if (action->isSeparator()) continue;
            std::string name = action->property("briselAction").toString().toStdString();
            bool targeted = action->property("briselTargeted").toBool();
            bool enabled = targeted ? targets.contains(name) && bool(targets.at(name))
                                    : responder && responder->handles(name);
            action->setEnabled(enabled);
        }
    }
}

std::string MainMenu::describe(QMenuBar* bar) {
    std::string text;
    for (QAction* top : bar->actions()) {
        if (!top->menu()) continue;
        for (QAction* action : top->menu()->actions()) {
            if (!action->isVisible()) continue;
            text += top->text().toStdString() + " > ";
            if (action->isSeparator()) {
                text += "---\n";
                continue;
            }
            text += action->text().toStdString();
            if (!action->shortcut().isEmpty()) text += "\t" + action->shortcut().toString().toStdString();
            if (!action->isEnabled()) text += " (off)";
            text += "\n";
        }
    }
    return text;
}

}  // namespace brisel
