#include "app/shell/CrashReportSetup.h"

#include "shared/model/SmallFunctions.h"
#include "foundation/AtomicFile.h"
#include "platform/crashreports/CrashReports.h"
#include "platform/defaults/Defaults.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace brisel {

namespace {

const char* const symbolicatedMark = "symbolicated: yes\n";

}  // namespace

fs::path crashReportsFolder() { return logsFolder().parent_path() / "DiagnosticReports"; }

bool startCrashReports() { return startCrashReports(defaults::mainAppDefaults(), crashReportsFolder()); }

bool startCrashReports(const defaults::Store& store, const fs::path& folder) {
    if (store.boolean("BriselCrashReportsDisabled").value_or(false)) return false;
    symbolicateReports(folder);
    crashreports::install(folder);
    return true;
}

void symbolicateReports(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& file = it->path();
        if (!file.filename().string().starts_with("Brisel-") || file.extension() != ".ips") continue;
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::string report = text.str();
        if (report.find(symbolicatedMark) != std::string::npos) continue;
        try {
            writeFileAtomically(file, crashreports::symbolicate(report) + symbolicatedMark, 0600);
        } catch (const std::exception&) {
            // Left as it is; the next start tries again.
        }
    }
}

}  // namespace brisel
