#pragma once
// The library window: its sections (machines, remote, containers, Hub), the machines as a list of
// name and status whose open action starts the machine, a placeholder while the app launches, and
// its frame kept in the settings.
#include "app/shell/MainMenu.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QListView;
class QStackedWidget;
class QLabel;

namespace brisel {

class Machine;
class MachineStore;
class MachineListModel;

class LibraryWindowController final : public QMainWindow, public MenuResponder {
    Q_OBJECT
public:
    enum class Section { machines, remote, containers, hub };

    LibraryWindowController(MachineStore& store, std::function<void()> onClose, QWidget* parent = nullptr);
    ~LibraryWindowController() override;

    void showWindow();
    void setLaunching(bool launching);
    void showSection(Section section);
    Section section() const { return m_section; }
    void select(const Machine& machine);
    std::shared_ptr<Machine> selectedMachine() const;
    // Started when a row is opened (double click, Return).
    std::function<void(std::shared_ptr<Machine>)> openMachine;
    bool isClosed() const { return m_closed; }

    MachineListModel& listModel() { return *m_model; }
    QListView& listView() { return *m_list; }

    bool handles(const std::string& action) const override;
    void perform(const std::string& action) override;
    std::string menuGroup() const override { return "library"; }

    static constexpr const char* frameKey = "NSWindow Frame Brisel.Library";

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void saveFrame();

    MachineStore& m_store;
    std::function<void()> m_onClose;
    MachineListModel* m_model;
    QListView* m_list;
    QStackedWidget* m_stack;
    Section m_section = Section::machines;
    bool m_launching = false;
    bool m_closed = false;
    bool m_restoring = true;
};

}  // namespace brisel
