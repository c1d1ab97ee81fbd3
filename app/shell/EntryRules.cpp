#include "app/shell/EntryRules.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

extern char** environ;

namespace fs = std::filesystem;

namespace brisel {

EntryDecision decideEntry(const std::vector<std::string>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--link") {
            return {EntryDecision::Mode::link, std::vector<std::string>(arguments.begin() + ptrdiff_t(i) + 1, arguments.end())};
        }
    }
    if (arguments.size() >= 2) {
        std::vector<std::string> rest(arguments.begin() + 2, arguments.end());
        if (arguments[1] == "--askpass") return {EntryDecision::Mode::askpass, rest};
        if (arguments[1] == "--link-proxy") return {EntryDecision::Mode::linkProxy, rest};
        if (!arguments[1].starts_with("-")) return {EntryDecision::Mode::commandLineRefusal, {}};
    }
    return {EntryDecision::Mode::app, {}};
}

std::string commandLineHint(const fs::path& bundleFolder) {
    std::string program = (bundleFolder / "Contents/Helpers/BriselMachine.app/Contents/MacOS/BriselMachine").string();
    return "Brisel's executable isn't its command line, and Brisel is opened from the file manager or the "
           "application menu. Run commands with \"" + program + "\" --cli, for example: \"" + program +
           "\" --cli help\n";
}

std::string noDisplayMessage() {
    return "Brisel can't open here: this process can't reach the display, as in a coding agent's sandbox. Open "
           "Brisel from the file manager or the application menu, or run this outside the sandbox.\n";
}

namespace {

bool connects(const std::string& path, bool abstract) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// ":1", ":1.0", "unix:1" name a local server; a host name before the colon is a remote one, which we
// leave to the toolkit to reach.
bool xServerAnswers(const std::string& display) {
    size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = display.substr(0, colon);
    std::string rest = display.substr(colon + 1);
    unsigned number = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || end == rest.data()) return false;
    if (!host.empty() && host != "unix" && host != "localhost") return true;
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    return connects(socket, true) || connects(socket, false);
}

}  // namespace

bool windowServerReachable(const std::map<std::string, std::string>& environment) {
    auto value = [&](const char* name) -> std::string {
        auto it = environment.find(name);
        return it == environment.end() ? "" : it->second;
    };
    if (!value("QT_QPA_PLATFORM").empty()) return true;
    if (std::string display = value("DISPLAY"); !display.empty() && xServerAnswers(display)) return true;
    if (std::string wayland = value("WAYLAND_DISPLAY"); !wayland.empty()) {
        fs::path socket = wayland;
        if (socket.is_relative()) {
            std::string runtime = value("XDG_RUNTIME_DIR");
            if (runtime.empty()) return false;
            socket = fs::path(runtime) / wayland;
        }
        return connects(socket.string(), false);
    }
    return false;
}

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        size_t equals = text.find('=');
        if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return values;
}

fs::path appBundleFolder(const fs::path& executable) {
    fs::path macOS = executable.parent_path();
    fs::path contents = macOS.parent_path();
    if (macOS.filename() == "MacOS" && contents.filename() == "Contents" && contents.parent_path().extension() == ".app") {
        return contents.parent_path();
    }
    return macOS;
}

fs::path appBundleFolder() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return appBundleFolder(executable);
}

}  // namespace brisel
