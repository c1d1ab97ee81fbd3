#pragma once
// The app's registration to start when the user logs in: an XDG autostart entry of our own in the
// user's autostart folder, which every desktop reads when the graphical session starts.
#include <filesystem>
#include <string>
#include <vector>

namespace loginitems {

class AutostartService {
public:
    enum class Status { notRegistered, enabled, requiresApproval };

    // `folder` defaults to "<home>/.config/autostart" (home from the password database); `program`
    // is the executable the entry runs, with `arguments`.
    AutostartService(std::string fileName, std::filesystem::path program, std::vector<std::string> arguments,
                     std::filesystem::path folder = {});

    // Not registered: no entry of ours. Requires approval: our entry is there but the user turned it
    // off in the desktop's startup settings (Hidden=true or X-GNOME-Autostart-enabled=false).
    Status status() const;
    // Writes the entry (atomically); an entry the user switched off is left as it is, waiting for the
    // user's approval. Throws std::system_error.
    void registerService();
    // Removes the entry; a missing one is no error. Throws std::system_error.
    void unregisterService();

    std::filesystem::path entryPath() const { return m_folder / m_fileName; }
    // The entry's text.
    std::string entryText() const;

    static std::filesystem::path defaultFolder();

private:
    std::string m_fileName;
    std::filesystem::path m_program;
    std::vector<std::string> m_arguments;
    std::filesystem::path m_folder;
};

// One argument of an Exec line by the Desktop Entry rules: quoted when it holds a reserved character,
// with ", `, $ and \ escaped inside the quotes, and % doubled.
std::string execArgument(const std::string& argument);
// A string value by the Desktop Entry rules: \ \n \t \r escaped.
std::string desktopEntryString(const std::string& value);

}  // namespace loginitems
