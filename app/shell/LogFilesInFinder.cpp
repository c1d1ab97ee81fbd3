#include "app/shell/LogFilesInFinder.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include <algorithm>
#include <set>

namespace brisel {

namespace fs = std::filesystem;

std::function<void(const fs::path&)> LogFilesInFinder::openFolder = [](const fs::path& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
};

std::function<void(const std::string&, const std::string&)> LogFilesInFinder::alert = [](const std::string& message,
                                                                                        const std::string& informative) {
    QMessageBox box;
    box.setText(QString::fromStdString(message));
    box.setInformativeText(QString::fromStdString(informative));
    box.exec();
};

std::vector<fs::path> LogFilesInFinder::existingLogs(const std::vector<std::string>& names,
                                                     const std::vector<fs::path>& extraFiles, const fs::path& logs) {
    std::vector<fs::path> candidates;
    for (std::string name : names) {
        std::replace(name.begin(), name.end(), '/', '-');
        candidates.push_back(logs / (name + ".log"));
        candidates.push_back(logs / (name + ".old.log"));
    }
    candidates.insert(candidates.end(), extraFiles.begin(), extraFiles.end());
    std::vector<fs::path> existing;
    for (const auto& file : candidates) {
        std::error_code error;
        if (fs::exists(file, error)) existing.push_back(file);
    }
    return existing;
}

void LogFilesInFinder::reveal(const std::vector<std::string>& names, const std::vector<fs::path>& extraFiles,
                              const fs::path& logs) {
    auto files = existingLogs(names, extraFiles, logs);
    if (files.empty()) {
        std::error_code ignored;
        fs::create_directories(logs, ignored);
        openFolder(logs);
        return;
    }
    // File managers are opened on folders: each folder that holds a wanted log, once.
    std::set<fs::path> folders;
    for (const auto& file : files) {
        if (folders.insert(file.parent_path()).second) openFolder(file.parent_path());
    }
}

void LogFilesInFinder::revealCrashReports(const fs::path& reports) {
    std::error_code error;
    for (fs::directory_iterator it(reports, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("Brisel") && it->path().extension() == ".ips") {
            openFolder(reports);
            return;
        }
    }
    alert("There are no crash reports", "Brisel keeps one each time Brisel or a VM quits unexpectedly.");
}

void LogFilesInFinder::revealHubLogs(const fs::path& logs, const std::string& scriptID) {
    fs::path hub = logs / "Hub";
    fs::path folder = hub;
    std::error_code error;
    if (!scriptID.empty() && fs::is_directory(hub / scriptID, error)) folder = hub / scriptID;
    fs::create_directories(folder, error);
    openFolder(folder);
}

}  // namespace brisel
