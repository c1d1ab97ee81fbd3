#pragma once
// Starts the crash reports of the app unless the user turned them off (BriselCrashReportsDisabled),
// and gives the reports that earlier runs left their function names.
#include <filesystem>

namespace defaults {
class Store;
}

namespace brisel {

// The folder the reports go to: "DiagnosticReports" beside the app's log folder.
std::filesystem::path crashReportsFolder();
// Returns whether the handlers were installed. No report is sent anywhere: this build has no
// crash-report service address.
bool startCrashReports();
bool startCrashReports(const defaults::Store& store, const std::filesystem::path& folder);
// Rewrites each report of an earlier run with its frames' function names, once.
void symbolicateReports(const std::filesystem::path& folder);

}  // namespace brisel
