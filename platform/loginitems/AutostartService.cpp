#include "platform/loginitems/AutostartService.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace loginitems {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

void writeAtomically(const fs::path& file, const std::string& text) {
    fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("Couldn't write " + file.string(), errno);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail("Couldn't write " + file.string(), error);
        }
        written += size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("Couldn't write " + file.string(), error);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("Couldn't write " + file.string(), error);
    }
}

}  // namespace

std::string execArgument(const std::string& argument) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    std::string text;
    for (char c : argument) {
        if (c == '%') {
            text += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) text += '\\';
        text += c;
    }
    return quote ? "\"" + text + "\"" : text;
}

std::string desktopEntryString(const std::string& value) {
    std::string text;
    for (char c : value) {
        switch (c) {
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        default: text += c;
        }
    }
    return text;
}

fs::path AutostartService::defaultFolder() {
    const passwd* entry = ::getpwuid(::getuid());
    fs::path home = entry && entry->pw_dir ? entry->pw_dir : "/";
    return home / ".config" / "autostart";
}

AutostartService::AutostartService(std::string fileName, fs::path program, std::vector<std::string> arguments,
                                   fs::path folder)
    : m_fileName(std::move(fileName)),
      m_program(std::move(program)),
      m_arguments(std::move(arguments)),
      m_folder(folder.empty() ? defaultFolder() : std::move(folder)) {}

std::string AutostartService::entryText() const {
    std::string exec = execArgument(m_program.string());
    for (const auto& argument : m_arguments) exec += " " + execArgument(argument);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brisel\n"
           "Comment=Starts the virtual machines set to start at login\n"
           "Exec=" + desktopEntryString(exec) + "\n"
           "Terminal=false\n"
           "NoDisplay=true\n";
}

AutostartService::Status AutostartService::status() const {
    std::ifstream file(entryPath());
    if (!file) return Status::notRegistered;
    bool inMainGroup = false;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return Status::requiresApproval;
    }
    return Status::enabled;
}

void AutostartService::registerService() {
    // The user's switch-off stands: registering again only leaves the entry waiting for approval.
    if (status() == Status::requiresApproval) return;
    std::error_code error;
    fs::create_directories(m_folder, error);
    if (error) fail("Couldn't make " + m_folder.string(), error.value());
    writeAtomically(entryPath(), entryText());
}

void AutostartService::unregisterService() {
    if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) fail("Couldn't remove " + entryPath().string(), errno);
}

}  // namespace loginitems
