#pragma once
// Shows the app's logs and crash reports in the file manager: the logs of some machines (and the
// container engine's), the Hub's log folders, and Brisel's crash reports.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brisel {

class LogFilesInFinder {
public:
    // Opens a folder in the file manager (the desktop's default handler unless a test sets its own).
    static std::function<void(const std::filesystem::path&)> openFolder;
    // Shows the no-crash-reports alert (a message box unless a test sets its own).
    static std::function<void(const std::string& message, const std::string& informative)> alert;

    // Each name's log ("<name>.log") and older log ("<name>.old.log") in `logs` ("/" in a name
    // becomes "-"), then the extra files: those that exist.
    static std::vector<std::filesystem::path> existingLogs(const std::vector<std::string>& names,
                                                           const std::vector<std::filesystem::path>& extraFiles,
                                                           const std::filesystem::path& logs);
    // Opens the folders that hold the existing logs; with none, creates the logs folder and opens it.
    static void reveal(const std::vector<std::string>& names, const std::vector<std::filesystem::path>& extraFiles,
                       const std::filesystem::path& logs);
    // Brisel's crash reports ("Brisel*.ips") in `reports`; none: the alert.
    static void revealCrashReports(const std::filesystem::path& reports);
    // The Hub's log folder for a script (upper-case identifier) when it exists, else the Hub folder;
    // created when missing, then opened.
    static void revealHubLogs(const std::filesystem::path& logs, const std::string& scriptID);
};

}  // namespace brisel
