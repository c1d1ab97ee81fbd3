#include "app/shell/AppWindows.h"

#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "app/shell/AppModel.h"
#include "app/shell/LibraryWindowController.h"
#include "platform/defaults/Defaults.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>

namespace brisel {

namespace {

AppWindows* g_shared = nullptr;

std::optional<QByteArray> savedFrame(const char* key) {
    auto data = defaults::mainAppDefaults().data(key);
    if (!data || data->empty()) return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(data->data()), qsizetype(data->size()));
}

void saveFrame(const char* key, QWidget* window) {
    QByteArray geometry = window->saveGeometry();
    try {
        defaults::mainAppDefaults().set(key, defaults::Data(geometry.begin(), geometry.end()));
    } catch (const std::exception&) {
    }
}

void bringForward(QWidget* window) {
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

AppWindows::AppWindows(AppModel& model) : m_model(model) {
    g_shared = this;
    // Runs at once, and again when the phase or the request changes.
    m_observation = m_model.observe([this](AppModel::Property property) {
        if (property == AppModel::Property::phase || property == AppModel::Property::settingsRequest)
            handleSettingsRequest();
    });
    handleSettingsRequest();
}

AppWindows::~AppWindows() {
    if (g_shared == this) g_shared = nullptr;
    for (auto& [_, window] : m_machineSettings) delete window;
    delete m_appSettings;
    delete m_library;
}

AppWindows* AppWindows::shared() { return g_shared; }

QMainWindow* AppWindows::machineSettings(const UUID& id) const {
    auto it = m_machineSettings.find(id);
    return it == m_machineSettings.end() ? nullptr : it->second;
}

void AppWindows::showLibrary() {
    if (!m_library) {
        m_library = new LibraryWindowController(m_model.machines(), [this] { m_library = nullptr; });
        m_library->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_library->showWindow();
}

void AppWindows::openLibraryAtLaunch() {
    if (m_library) return;
    QWidget* visible = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) {
            visible = window;
            break;
        }
    showLibrary();
    // A window restored before (a terminal window) stays in front of the library.
    if (visible) bringForward(visible);
}

QMainWindow* AppWindows::makeSettingsWindow(const QString& title, int width, int height) {
    auto* window = new QMainWindow;
    window->setWindowTitle(title);
    // The settings views of their own issues fill these windows.
    auto* placeholder = new QLabel(title, window);
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setTextFormat(Qt::PlainText);
    window->setCentralWidget(placeholder);
    window->resize(width, height);
    window->installEventFilter(this);
    return window;
}

void AppWindows::openSettings(const std::optional<std::string>& pane) {
    if (pane) m_model.setRequestedAppSettingsPane(pane);
    if (!m_appSettings) {
        m_appSettings = makeSettingsWindow("Brisel Settings", 640, 460);
        m_appSettings->setObjectName("Brisel.AppSettings");
        if (auto frame = savedFrame(appSettingsFrameKey)) m_appSettings->restoreGeometry(*frame);
        else if (QScreen* screen = QApplication::primaryScreen())
            m_appSettings->move(screen->availableGeometry().center() - m_appSettings->rect().center());
    }
    bringForward(m_appSettings);
}

void AppWindows::openMachineSettings(Machine& machine, const std::optional<std::string>& pane) {
    std::optional<std::string> recorded = pane;
    if (!recorded && machine.isOverDiskLimit()) recorded = "hardware";
    if (recorded) {
        auto panes = m_model.requestedSettingsPane();
        panes[machine.id()] = *recorded;
        m_model.setRequestedSettingsPane(std::move(panes));
    }
    if (QMainWindow* existing = machineSettings(machine.id())) {
        bringForward(existing);
        return;
    }
    QMainWindow* window = makeSettingsWindow(QString::fromStdString(machine.config().name), 780, 540);
    window->setObjectName("Brisel.MachineSettings");
    m_machineSettings[machine.id()] = window;
    if (auto frame = savedFrame(machineSettingsFrameKey)) window->restoreGeometry(*frame);
    else if (QScreen* screen = QApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    bringForward(window);
}

void AppWindows::handleSettingsRequest() {
    if (m_model.phase() != AppModel::Phase::ready) return;
    std::optional<UUID> request = m_model.settingsRequest();
    if (!request) return;
    m_model.setSettingsRequest(std::nullopt);
    std::shared_ptr<Machine> machine = m_model.machines().machine(*request);
    if (!machine) return;
    if (m_library) m_library->select(*machine);
    openMachineSettings(*machine);
}

bool AppWindows::eventFilter(QObject* watched, QEvent* event) {
    auto* window = qobject_cast<QMainWindow*>(watched);
    if (!window) return false;
    bool isMachineSettings = false;
    for (const auto& [_, w] : m_machineSettings)
        if (w == window) isMachineSettings = true;
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        // Every machine settings window shares one frame: a new one opens where the last one was.
        if (isMachineSettings && !window->isFullScreen() && window->isVisible()) saveFrame(machineSettingsFrameKey, window);
        if (window == m_appSettings && window->isVisible()) saveFrame(appSettingsFrameKey, window);
        break;
    case QEvent::Close:
        if (window == m_appSettings) m_appSettings = nullptr;
        for (auto it = m_machineSettings.begin(); it != m_machineSettings.end(); ++it)
            if (it->second == window) {
                m_machineSettings.erase(it);
                break;
            }
        window->removeEventFilter(this);
        window->deleteLater();
        break;
    default:
        break;
    }
    return false;
}

}  // namespace brisel
