// Brisel: the main app.
#include "app/shell/AppDelegate.h"
#include "app/shell/EntryRules.h"
#include "app/shell/HandOff.h"
#include "app/shell/LibraryLock.h"
#include "shared/model/LibraryPaths.h"
#include "platform/defaults/Defaults.h"

#include <QApplication>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void writeError(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// The hidden modes belong to the remote-control and tunnel subsystems, which this build doesn't have.
int notBuilt(const char* mode) {
    writeError(std::string("Brisel: the ") + mode + " mode isn't part of this build.\n");
    return 69;
}

int appMain(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    brisel::EntryDecision decision = brisel::decideEntry(arguments);
    switch (decision.mode) {
    case brisel::EntryDecision::Mode::link: return notBuilt("--link");
    case brisel::EntryDecision::Mode::askpass: return notBuilt("--askpass");
    case brisel::EntryDecision::Mode::linkProxy: return notBuilt("--link-proxy");
    case brisel::EntryDecision::Mode::commandLineRefusal:
        writeError(brisel::commandLineHint(brisel::appBundleFolder()));
        return 64;
    case brisel::EntryDecision::Mode::app: break;
    }
    if (!brisel::windowServerReachable(brisel::currentEnvironment())) {
        writeError(brisel::noDisplayMessage());
        return 1;
    }
    defaults::setArguments(argc, argv);
    brisel::LaunchOptions options = brisel::parseLaunchOptions(arguments);
    brisel::LibraryPaths paths = brisel::LibraryPaths::fromDefaults();
    workspace::ActivationEvent event;
    if (!options.openPaths.empty()) {
        event.kind = workspace::ActivationEvent::Kind::open;
        event.paths = options.openPaths;
    } else if (options.launchedAtLogin) {
        event.kind = workspace::ActivationEvent::Kind::login;
    } else if (options.showMainWindow) {
        event.kind = workspace::ActivationEvent::Kind::showMainWindow;
    }
    brisel::HandOff handOff(paths.root, event);
    brisel::LibraryLockOptions lockOptions;
    lockOptions.whileHeld = [&] { return handOff.attempt(); };
    if (!brisel::acquireLibraryLock(paths.root, lockOptions)) return handOff.finish();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Brisel");
    QApplication::setQuitOnLastWindowClosed(false);
    brisel::AppDelegate delegate(paths, options);
    delegate.applicationDidFinishLaunching();
    QApplication::exec();
    return 0;
}

}  // namespace

int main(int argc, char** argv) { std::exit(appMain(argc, argv)); }
