#include "app/shell/AppDelegate.h"

#include "app/shell/AppRegistration.h"
#include "app/installs/MachineInstalls.h"
#include "app/installs/OSImages.h"
#include "app/installs/TransferOpening.h"
#include "app/library/MachineLimits.h"
#include "platform/workspace/UserFolders.h"
#include "shared/model/BaseImage.h"
#include "app/shell/AppModel.h"
#include "platform/workspace/MountWatcher.h"
#include "app/shell/AppWindows.h"
#include "app/shell/CrashReportSetup.h"
#include "app/shell/DockApp.h"
#include "app/shell/LoginItem.h"

#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineStore.h"
#include "app/shell/LibraryWindowController.h"
#include "app/shell/MainMenu.h"
#include "app/shell/OpenPanels.h"
#include "app/shell/Wakefulness.h"
#include "shared/link/LinkPosting.h"
#include "shared/link/LinkText.h"
#include "app/shell/LogFilesInFinder.h"
#include "app/containers/ContainerPaths.h"
#include "shared/model/SmallFunctions.h"
#include "app/shell/UpdatePopup.h"
#include "app/shell/UpdateUserDriver.h"
#include "app/shell/Updates.h"
#include "platform/bundle/Bundle.h"
#include "platform/updater/Updater.h"
#include "shared/model/MachineConfigFile.h"
#include "foundation/FoundationError.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/defaults/Defaults.h"
#include "app/library/MachineProcess.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <csignal>
#include <cstdio>

namespace fs = std::filesystem;

namespace brisel {

namespace {

int termPipe[2] = {-1, -1};

// The update site and the key that signs its archives are build settings; without a site, updates
// are off.
std::vector<uint8_t> updateKey() {
    std::vector<uint8_t> key;
    std::string_view hex = BRISEL_UPDATE_PUBLIC_KEY;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) key.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return key;
}

// `quit` asks the app to quit through its usual decision (Hub runs, closing work).
std::unique_ptr<Updates> makeUpdates(std::function<void()> quit) {
    updater::Host host;
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (auto bundle = Bundle::main()) host.bundle = bundle->folder();
    host.version = BRISEL_VERSION;
    host.build = BRISEL_BUILD;
    host.publicKey = updateKey();
    host.installer = executable.parent_path() / "brisel-update-installer";
    auto& settings = defaults::mainAppDefaults();
    host.automaticallyChecks = settings.boolean("BriselAutomaticallyChecksForUpdates").value_or(true);
    host.automaticallyChecksChanged = [](bool on) { defaults::mainAppDefaults().set("BriselAutomaticallyChecksForUpdates", on); };
    host.terminate = [quit] {
        QMetaObject::invokeMethod(qApp, quit, Qt::QueuedConnection);
        return true;
    };
    return std::make_unique<Updates>(Updates::systemEnvironment(), host, BRISEL_UPDATE_SERVER);
}

void onTerm(int) {
    char byte = 1;
    (void)!::write(termPipe[1], &byte, 1);
}

}  // namespace

LaunchOptions parseLaunchOptions(const std::vector<std::string>& arguments) {
    LaunchOptions options;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--launched-at-login") {
            options.launchedAtLogin = true;
        } else if (arguments[i] == "--show-main-window") {
            options.showMainWindow = true;
        } else if (arguments[i] == "--open") {
            while (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) options.openPaths.push_back(arguments[++i]);
        }
    }
    if (auto settings = MachineLink::openSettingsArgument(arguments)) {
        options.settingsMachine = settings->machine;
        options.settingsPane = settings->pane;
    }
    return options;
}

AppDelegate::AppDelegate(LibraryPaths paths, LaunchOptions options)
    : m_paths(std::move(paths)), m_options(std::move(options)), m_model(std::make_unique<AppModel>(m_paths)),
      m_store(&m_model->machines()), m_menu(std::make_unique<MainMenu>()) {
    // The dispatch main queue runs inside the toolkit's loop.
    m_mainQueueNotifier = new QSocketNotifier(dispatch::mainDescriptor(), QSocketNotifier::Read, this);
    connect(m_mainQueueNotifier, &QSocketNotifier::activated, this, [] { dispatch::drainMain(); });
    m_menu->targets["terminate:"] = [this] { requestQuit(false); };
    // Pending installs run through the Base OS catalogue; the store's load resumes them.
    OSImages::Options imageOptions;
    // A download keeps the computer awake while its bytes arrive.
    imageOptions.keepAwake = [](const std::string& reason) -> std::unique_ptr<KeepAwake> {
        class Awake final : public KeepAwake {
        public:
            explicit Awake(std::string reason) : m_wakefulness(std::move(reason)) {}
            void begin() override { m_wakefulness.begin(); }
            void end() override { m_wakefulness.end(); }
            bool isActive() const override { return m_wakefulness.isActive(); }

        private:
            Wakefulness m_wakefulness;
        };
        return std::make_unique<Awake>(reason);
    };
    m_images = std::make_unique<OSImages>(m_paths.root, imageOptions);
    MachineInstalls::Options installOptions;
    installOptions.preparation.makeWindowsVars = [](const fs::path& file) { Machine::makeWindowsFirmwareVariables(file); };
    m_installs = std::make_unique<MachineInstalls>(*m_store, *m_images, installOptions);
    m_installs->attach();
    // Transfer files opened with the app arrive through the library's one job slot.
    m_model->openTransferFile = [this](fs::path file) {
        MachineTransfer::Arrival arrival;
        arrival.downloads = workspace::downloadsFolder();
        arrival.limits = [](const BaseImage& base) -> std::optional<MachineTransfer::ArrivalLimits> {
            MachineLimits limits = MachineLimits::make(base, 0, false);
            MachineTransfer::ArrivalLimits fitted;
            fitted.cpuLower = limits.cpu.lower;
            fitted.cpuUpper = limits.cpu.upper;
            fitted.roundMemoryMB = [limits](uint64_t mebibytes) {
                return uint64_t(MachineLimits::roundMemoryMB(int64_t(mebibytes), limits.memoryMB.lower, limits.memoryMB.upper,
                                                             limits.memoryInWholeGB));
            };
            return fitted;
        };
        return MachineTransfer::openTransferFileInLibrary(std::move(file), *m_store, std::move(arrival));
    };
    m_updates = makeUpdates([this] { requestQuit(m_quitForSession); });
    Updates::setShared(m_updates.get());
    m_menu->targets["checkForUpdates"] = [this] { m_updates->checkForUpdates(); };
    m_menu->targets["showLogs"] = [this] { showLogs(); };
    m_menu->targets["importFromParallels"] = [this] {
        chooseParallelsVM(QApplication::activeWindow(),
                          [this](const fs::path& bundle) { m_model->importParallelsMachine(bundle, *m_windows); });
    };
    m_menu->targets["showCrashReports"] = [] { LogFilesInFinder::revealCrashReports(crashReportsFolder()); };
    m_termination.neighbours.shouldDeferQuit = [this] { return m_updates->shouldDeferQuit(); };
    m_termination.neighbours.quitCancelled = [this] { m_updates->quitCancelled(); };
    auto& environment = m_updates->environment();
    environment.terminate = [this] { requestQuit(m_quitForSession); };
    environment.quitIsForLogOutOrShutDown = [this] { return m_quitForSession; };
    environment.activate = [] { LoginItem::shared().restoreActivationPolicy(); };
    environment.hideWindowsForQuit = [] {
        // No terminal window exists yet, so no window stays.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible()) window->hide();
        return false;
    };
    environment.setRegularPolicy = [](bool regular) {
        if (regular) LoginItem::shared().restoreActivationPolicy();
    };
    m_updates->machineName = [this](pid_t pid) -> std::optional<std::string> {
        for (const auto& machine : m_store->machines()) {
            if (machine->process && machine->process->pid() == pid) return machine->config().name;
        }
        return std::nullopt;
    };
    m_termination.neighbours.confirmQuitWithHubRuns = [] {
        LoginItem::shared().restoreActivationPolicy();
        QMessageBox alert;
        alert.setText("Scripts from the Hub are running");
        alert.setInformativeText("Quitting Brisel stops them, and deletes the copies of VMs they run in.");
        QPushButton* stop = alert.addButton("Stop Runs and Quit", QMessageBox::AcceptRole);
        alert.addButton("Cancel", QMessageBox::RejectRole);
        alert.exec();
        return alert.clickedButton() == stop;
    };
    m_termination.neighbours.replyToTerminate = [](bool end) {
        if (end) QApplication::quit();
    };
    m_termination.neighbours.terminateAgain = [this] { requestQuit(m_quitForSession); };
    m_menu->targets["openLibrary"] = [this] { showLibrary(); };
    m_library = std::make_unique<LibraryWindowController>(*m_store, [] {});
    m_menu->install(m_library.get(), m_library.get());
    // The settings windows and the model's settings requests; the library window above carries the menus.
    m_windows = std::make_unique<AppWindows>(*m_model);
    m_menu->targets["about"] = [this] {
        m_updates->stopWaitingToQuit();
        LoginItem::shared().restoreActivationPolicy();
        m_windows->openSettings("about");
    };
    m_menu->targets["openSettings"] = [this] {
        m_updates->stopWaitingToQuit();
        LoginItem::shared().restoreActivationPolicy();
        m_windows->openSettings();
    };
    // A machine added from an opened bundle is shown selected.
    m_modelObservation = m_model->observe([this](AppModel::Property property) {
        if (property == AppModel::Property::additionError && m_model->additionError()) {
            std::fprintf(stderr, "Brisel: %s\n", m_model->additionError()->c_str());
            m_model->setAdditionError(std::nullopt);
            return;
        }
        if (property != AppModel::Property::addedMachine || !m_model->addedMachine()) return;
        auto machine = m_store->machine(*m_model->addedMachine());
        m_model->setAddedMachine(std::nullopt);
        if (!machine) return;
        showLibrary();
        m_library->select(*machine);
    });
}

AppDelegate::~AppDelegate() = default;

MachineStore& AppDelegate::store() { return *m_store; }

void AppDelegate::applicationDidFinishLaunching() {
    LoginItem& loginItem = LoginItem::shared();
    loginItem.hideVisibleWindows = [] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible()) window->hide();
    };
    // Hidden windows and no window of our own is this desktop's way of being in the background.
    loginItem.setActivationPolicy = [](bool) {};
    if (m_options.launchedAtLogin) loginItem.enterBackground();
    startCrashReports();
    std::error_code ownPathError;
    fs::path executable = fs::read_symlink("/proc/self/exe", ownPathError);
    if (!ownPathError) registerApp(executable);
    watchTermination();
    m_store->neighbours.updateLoginItem = [](const std::vector<std::shared_ptr<Machine>>& machines) {
        LoginItem::shared().update(machines);
    };
    m_store->neighbours.placeDockApp = [](Machine& machine) {
        std::ifstream in(DockApp::mainAppURL() / "Contents" / "Helpers" / "BriselDock", std::ios::binary);
        if (!in || !machine.ownBase()) return;  // without the helper the machine has no Dock app
        std::vector<uint8_t> helper((std::istreambuf_iterator<char>(in)), {});
        DockApp::place(machine.config(), machine.folder(), machine.ownBase()->folder, helper);
    };
    m_store->neighbours.removeDockApp = [](const UUID& id) { DockApp::remove(id); };
    Machine::refreshDockApp = [](const Machine& machine) { DockApp::refresh(machine.config(), machine.folder()); };
    // Commands reach the machine processes on the link's notification; their ends are noticed by
    // looking at the held pidfds twice a second.
    setMachineLinkPort(makeLinkNotificationPort());
    auto* processWatch = new QTimer(this);
    connect(processWatch, &QTimer::timeout, this, [this] { m_store->checkEndedProcesses(); });
    processWatch->start(500);
    // A volume mounted or unmounted may bring or take a location's machines.
    try {
        m_mounts = std::make_unique<workspace::MountWatcher>();
        auto* mountNotifier = new QSocketNotifier(m_mounts->descriptor(), QSocketNotifier::Exception, this);
        connect(mountNotifier, &QSocketNotifier::activated, this, [this] {
            if (m_mounts->takeChange()) m_store->checkArrivals();
        });
    } catch (const FoundationError& error) {
        std::fprintf(stderr, "Brisel: mounts can't be watched: %s\n", error.what());
    }
    // Coming back to the app, the user may have copied, moved or deleted bundles meanwhile.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && m_ready) m_store->checkArrivals();
    });
    m_library->setLaunching(true);
    m_store->load();
    m_library->setLaunching(false);
    m_ready = true;
    m_model->setPhase(AppModel::Phase::ready);
    loginItem.update(m_store->machines());
    if (m_options.launchedAtLogin) loginItem.startMachinesAtLogin(*m_store);
    openFiles(m_options.openPaths);
    try {
        m_activation = std::make_unique<workspace::ActivationListener>([this](const workspace::ActivationEvent& event) { handle(event); });
        m_activationNotifier = new QSocketNotifier(m_activation->descriptor(), QSocketNotifier::Read, this);
        connect(m_activationNotifier, &QSocketNotifier::activated, this, [this] { m_activation->serve(); });
    } catch (const FoundationError& error) {
        std::fprintf(stderr, "Brisel: a new start of the app can't reach this one: %s\n", error.what());
    }
    // A quitting app stops answering new starts, so that one waiting for the lock takes over.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        delete m_activationNotifier;
        m_activationNotifier = nullptr;
        m_activation.reset();
    });
    if (!m_options.launchedAtLogin) showLibrary();
    m_updates->start();
    if (m_options.settingsMachine) m_model->requestMachineSettings(*m_options.settingsMachine, m_options.settingsPane);
    // A machine process asks for its settings window.
    try {
        m_settingsObserver = std::make_unique<MachineLink::Token>(MachineLink::observeOpenSettingsRequests(
            [this](const UUID& machine, const std::optional<std::string>& pane) {
                m_updates->stopWaitingToQuit();
                LoginItem::shared().restoreActivationPolicy();
                m_model->requestMachineSettings(machine, pane);
            }));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Brisel: settings requests can't be heard: %s\n", error.what());
    }
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { m_updates->applicationWillTerminate(); });
}

void AppDelegate::handle(const workspace::ActivationEvent& event) {
    switch (event.kind) {
    case workspace::ActivationEvent::Kind::reopen:
    case workspace::ActivationEvent::Kind::showMainWindow:
        m_updates->stopWaitingToQuit();
        showLibrary();
        break;
    case workspace::ActivationEvent::Kind::open: openFiles(event.paths); break;
    case workspace::ActivationEvent::Kind::login:
        if (m_ready) LoginItem::shared().startMachinesAtLogin(*m_store);
        break;
    }
}

void AppDelegate::showLibrary() {
    LoginItem::shared().restoreActivationPolicy();
    m_library->showWindow();
}

void AppDelegate::openFiles(const std::vector<std::string>& paths) {
    // Bundles and transfer files; the model adds them once the library is loaded, one after another.
    for (const std::string& text : paths) {
        fs::path path = standardized(text);
        std::string extension = path.extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (extension == ".brisel" || extension == ".briselvm") m_model->foldersToAdd.push_back(path);
    }
    m_model->addPendingFolders();
}

void AppDelegate::showLogs() {
    const bool libraryIsKey = QApplication::activeWindow() == m_library.get();
    const auto section = m_library->section();
    if (libraryIsKey && section == LibraryWindowController::Section::hub) {
        // The Hub's script selection belongs to the Hub, which isn't here yet: its folder.
        LogFilesInFinder::revealHubLogs(logsFolder(), "");
        return;
    }
    fs::path engineLog = ContainerPaths{m_paths.root / "Containers"}.logFile();
    std::vector<fs::path> containerLogs = {engineLog, fs::path(engineLog).replace_extension("1.log")};
    if (libraryIsKey && section == LibraryWindowController::Section::containers) {
        LogFilesInFinder::reveal({}, containerLogs, logsFolder());
        return;
    }
    if (libraryIsKey && section == LibraryWindowController::Section::machines) {
        if (auto machine = m_library->selectedMachine()) {
            LogFilesInFinder::reveal({machine->config().name}, {}, logsFolder());
            return;
        }
    }
    std::vector<std::string> names;
    for (const auto& machine : m_store->machines()) names.push_back(machine->config().name);
    LogFilesInFinder::reveal(names, containerLogs, logsFolder());
}

void AppDelegate::quitForLogOutOrShutDown() {
    m_quitForSession = true;
    requestQuit(true);
}

void AppDelegate::requestQuit(bool forSession) {
    if (m_termination.decide(forSession) == Termination::Reply::now) QApplication::quit();
}

void AppDelegate::watchTermination() {
    if (termPipe[0] < 0 && ::pipe2(termPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    m_termNotifier = new QSocketNotifier(termPipe[0], QSocketNotifier::Read, this);
    connect(m_termNotifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(termPipe[0], buffer, sizeof buffer) > 0) {
        }
        quitForLogOutOrShutDown();
    });
}

}  // namespace brisel
