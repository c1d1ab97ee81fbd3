#include "app/shell/LibraryWindowController.h"

#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "app/shell/MachineListModel.h"
#include "foundation/FoundationError.h"
#include "platform/defaults/Defaults.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <set>

namespace brisel {

namespace {

constexpr const char* tabNames[] = {"machines", "remote", "containers", "hub"};
constexpr const char* sectionTitles[] = {"Virtual Machines", "Remote", "Containers", "Hub"};
constexpr int launchingPage = 4;

QWidget* placeholder(const QString& title) {
    auto* label = new QLabel(title);
    label->setAlignment(Qt::AlignCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

LibraryWindowController::LibraryWindowController(MachineStore& store, std::function<void()> onClose, QWidget* parent)
    : QMainWindow(parent), m_store(store), m_onClose(std::move(onClose)) {
    setWindowTitle("Brisel");
    setObjectName("Brisel.Library");
    resize(900, 560);
    m_model = new MachineListModel(store, this);
    m_list = new QListView;
    m_list->setModel(m_model);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(m_list, &QListView::activated, this, [this](const QModelIndex& index) {
        if (auto machine = m_model->machine(index); machine && openMachine) openMachine(machine);
    });

    m_stack = new QStackedWidget;
    m_stack->addWidget(m_list);
    for (int i = 1; i < 4; ++i) m_stack->addWidget(placeholder(sectionTitles[i]));
    auto* launching = new QProgressBar;
    launching->setRange(0, 0);
    auto* launchingPageWidget = new QWidget;
    auto* layout = new QVBoxLayout(launchingPageWidget);
    layout->addStretch();
    layout->addWidget(launching);
    layout->addStretch();
    m_stack->addWidget(launchingPageWidget);
    setCentralWidget(m_stack);

    auto* toolbar = addToolBar("Sections");
    toolbar->setMovable(false);
    auto* group = new QActionGroup(this);
    for (int i = 0; i < 4; ++i) {
        QAction* action = toolbar->addAction(sectionTitles[i]);
        action->setCheckable(true);
        action->setChecked(i == 0);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, i] { showSection(Section(i)); });
    }

    std::string saved = defaults::mainAppDefaults().string("BriselLibraryTab").value_or("machines");
    for (int i = 0; i < 4; ++i) {
        if (saved == tabNames[i]) m_section = Section(i);
    }
    m_stack->setCurrentIndex(int(m_section));
    if (auto frame = defaults::mainAppDefaults().data(frameKey)) {
        restoreGeometry(QByteArray(reinterpret_cast<const char*>(frame->data()), qsizetype(frame->size())));
    }
    m_restoring = false;
}

LibraryWindowController::~LibraryWindowController() = default;

void LibraryWindowController::showWindow() {
    m_closed = false;
    show();
    raise();
    activateWindow();
}

void LibraryWindowController::setLaunching(bool launching) {
    m_launching = launching;
    m_stack->setCurrentIndex(launching ? launchingPage : int(m_section));
}

void LibraryWindowController::showSection(Section section) {
    m_section = section;
    if (!m_launching) m_stack->setCurrentIndex(int(section));
    try {
        defaults::mainAppDefaults().set("BriselLibraryTab", std::string(tabNames[int(section)]));
    } catch (const FoundationError&) {
    }
    auto actions = findChild<QToolBar*>()->actions();
    if (int(section) < actions.size()) actions[int(section)]->setChecked(true);
}

void LibraryWindowController::select(const Machine& machine) {
    QModelIndex index = m_model->indexOf(machine);
    if (index.isValid()) m_list->setCurrentIndex(index);
}

std::shared_ptr<Machine> LibraryWindowController::selectedMachine() const {
    if (m_section != Section::machines) return nullptr;
    return m_model->machine(m_list->currentIndex());
}

bool LibraryWindowController::handles(const std::string& action) const {
    static const std::set<std::string> actions = {"showMachinesTab:", "showRemoteTab:", "showContainersTab:",
                                                  "showHubTab:",      "performClose:",  "performMiniaturize:",
                                                  "performZoom:",     "arrangeInFront:"};
    return actions.contains(action);
}

void LibraryWindowController::perform(const std::string& action) {
    if (action == "showMachinesTab:") showSection(Section::machines);
    else if (action == "showRemoteTab:") showSection(Section::remote);
    else if (action == "showContainersTab:") showSection(Section::containers);
    else if (action == "showHubTab:") showSection(Section::hub);
    else if (action == "performClose:") close();
    else if (action == "performMiniaturize:") showMinimized();
    else if (action == "performZoom:") isMaximized() ? showNormal() : showMaximized();
    else if (action == "arrangeInFront:") raise();
}

void LibraryWindowController::saveFrame() {
    if (m_restoring || isFullScreen()) return;
    QByteArray geometry = saveGeometry();
    try {
        defaults::mainAppDefaults().set(frameKey, defaults::Data(geometry.begin(), geometry.end()));
    } catch (const FoundationError&) {
    }
}

void LibraryWindowController::closeEvent(QCloseEvent* event) {
    saveFrame();
    m_closed = true;
    event->accept();
    if (m_onClose) m_onClose();
}

void LibraryWindowController::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (isVisible()) saveFrame();
}

void LibraryWindowController::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (isVisible()) saveFrame();
}

}  // namespace brisel
