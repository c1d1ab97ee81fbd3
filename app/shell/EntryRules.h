#pragma once
// The app executable is started as the app, as the remote-link request mode, as ssh's password
// helper or as ssh's proxy command; the first rule that matches the command line decides.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brisel {

struct EntryDecision {
    enum class Mode { link, askpass, linkProxy, commandLineRefusal, app };
    Mode mode = Mode::app;
    std::vector<std::string> arguments;  // what the hidden mode is given
};

// `arguments` includes the program path as its first element.
EntryDecision decideEntry(const std::vector<std::string>& arguments);

// The one-line hint (with its line feed) for a plain word used as a command.
std::string commandLineHint(const std::filesystem::path& bundleFolder);
// The message (with its line feed) for a process that can't reach the display.
std::string noDisplayMessage();

// Whether this process can show windows: QT_QPA_PLATFORM is set, DISPLAY's X server accepts a
// connection, or WAYLAND_DISPLAY's socket does.
bool windowServerReachable(const std::map<std::string, std::string>& environment);
std::map<std::string, std::string> currentEnvironment();

// The app bundle that holds the running executable ("<x>.app" when it runs as
// "<x>.app/Contents/MacOS/<name>"), else the executable's folder.
std::filesystem::path appBundleFolder();
std::filesystem::path appBundleFolder(const std::filesystem::path& executable);

}  // namespace brisel
