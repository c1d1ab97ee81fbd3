#include "app/shell/AppDelegate.h"

#include "app/shell/CrashReportSetup.h"
#include "app/shell/DockApp.h"
#include "app/shell/LoginItem.h"

#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineStore.h"
#include "app/shell/LibraryWindowController.h"
#include "app/shell/MainMenu.h"
#include "shared/model/MachineConfigFile.h"
#include "foundation/FoundationError.h"
#include "platform/dispatch/MainLoop.h"

#include <QApplication>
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

void onTerm(int) {
    char byte = 1;
    (void)!::write(termPipe[1], &byte, 1);
}

bool isBundle(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return extension == ".brisel";
}

}  // namespace

LaunchOptions parseLaunchOptions(const std::vector<std::string>& arguments) {
    LaunchOptions options;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--launched-at-login") {
            options.launchedAtLogin = true;
        } else if (arguments[i] == "--open") {
            while (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) options.openPaths.push_back(arguments[++i]);
        }
    }
    return options;
}

AppDelegate::AppDelegate(LibraryPaths paths, LaunchOptions options)
    : m_paths(std::move(paths)), m_options(std::move(options)), m_store(std::make_unique<MachineStore>(m_paths)),
      m_menu(std::make_unique<MainMenu>()) {
    // The dispatch main queue runs inside the toolkit's loop.
    m_mainQueueNotifier = new QSocketNotifier(dispatch::mainDescriptor(), QSocketNotifier::Read, this);
    connect(m_mainQueueNotifier, &QSocketNotifier::activated, this, [] { dispatch::drainMain(); });
    m_menu->targets["terminate:"] = [] { QApplication::quit(); };
    m_menu->targets["openLibrary"] = [this] { showLibrary(); };
    m_library = std::make_unique<LibraryWindowController>(*m_store, [] {});
    m_menu->install(m_library.get(), m_library.get());
}

AppDelegate::~AppDelegate() = default;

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
    m_library->setLaunching(true);
    m_store->load();
    m_library->setLaunching(false);
    m_ready = true;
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
}

void AppDelegate::handle(const workspace::ActivationEvent& event) {
    switch (event.kind) {
    case workspace::ActivationEvent::Kind::reopen:
    case workspace::ActivationEvent::Kind::showMainWindow: showLibrary(); break;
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
    std::shared_ptr<Machine> last;
    for (const std::string& text : paths) {
        fs::path path = standardized(text);
        if (!isBundle(path)) continue;
        std::shared_ptr<Machine> found;
        for (const auto& machine : m_store->machines()) {
            if (standardized(machine->folder()) == path) found = machine;
        }
        if (!found) {
            try {
                // MachineConfigFile::read rolls back a revert that a killed process left half done
                // before decoding; an opened bundle must be read through it.
                auto machine = std::make_shared<Machine>(path, MachineConfigFile::read(path));
                if (!m_store->isLocationFolder(path.parent_path())) m_store->addLocation(path.parent_path());
                found = m_store->machine(machine->id());
                if (!found) {
                    m_store->add({machine});
                    found = machine;
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "Brisel: %s can't be opened: %s\n", path.c_str(), error.what());
            }
        }
        if (found) last = found;
    }
    if (last) {
        showLibrary();
        m_library->select(*last);
    }
}

void AppDelegate::quitForLogOutOrShutDown() {
    m_quitForSession = true;
    QApplication::quit();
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
