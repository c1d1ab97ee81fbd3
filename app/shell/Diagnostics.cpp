#include "app/shell/Diagnostics.h"

#include "shared/model/BriselMessage.h"
#include "shared/model/ByteCountText.h"
#include "shared/model/SmallFunctions.h"
#include "foundation/AtomicFile.h"
#include "foundation/PrivateFolder.h"
#include "platform/tools/Ditto.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace brisel::Diagnostics {

namespace {

constexpr uint64_t tailLimit = 1048576;
const char* const notJSON = "(Not JSON: left out.)\n";

std::optional<std::string> readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

void writeFile(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    if (!out) throw fs::filesystem_error("Couldn't write the file", file, std::make_error_code(std::errc::io_error));
}

std::string lowercased(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

nlohmann::json redact(const nlohmann::json& value);

// An environment's values are the agents' API keys and tokens under any variable name: all go.
nlohmann::json leftOutValues(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json result = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) result[it.key()] = "(left out)";
        return result;
    }
    if (value.is_array()) return nlohmann::json::array({"(left out)"});
    return "(left out)";
}

nlohmann::json redact(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json result = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key = lowercased(it.key());
            bool secret = (key.find("password") != std::string::npos && !key.ends_with("status")) ||
                          key.find("secret") != std::string::npos || key.find("token") != std::string::npos;
            if (secret) result[it.key()] = "(left out)";
            else if (key == "env") result[it.key()] = leftOutValues(it.value());
            else result[it.key()] = redact(it.value());
        }
        return result;
    }
    if (value.is_array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& element : value) result.push_back(redact(element));
        return result;
    }
    return value;
}

std::optional<Date> modificationDate(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return Date(std::chrono::seconds(info.st_mtim.tv_sec) +
                std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

Places Places::current() {
    Places places;
    places.logs = logsFolder();
    places.crashReports = places.logs.parent_path() / "DiagnosticReports";
    places.scratch = scratchFolder();
    places.zip = tools::ditto;
    return places;
}

std::string label(const Machine& machine) {
    std::string text = machine.name + " (" + machine.id.string().substr(0, 8) + ")";
    std::replace(text.begin(), text.end(), '/', '-');
    std::replace(text.begin(), text.end(), ':', '-');
    return text;
}

std::string dateStamp(Date date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d at %H.%M.%S", &local);
    return text;
}

std::string readme(const std::optional<std::string>& problem, Date date) {
    std::string text = "Brisel diagnostics, made " +
                       formatISO8601(std::chrono::floor<std::chrono::seconds>(date)) + ".\n\n";
    if (problem && !problem->empty()) text += "What went wrong, as the user said it:\n" + *problem + "\n\n";
    text += "report.json: Brisel, this Mac, the library and its VMs, as Brisel says them.\n"
            "Logs: each VM's log, what its process did. A whole log for the VM with the problem, else the end of each.\n"
            "VMs: each VM's config.json, base.json, the version of Brisel Tools that last connected, and an install's log.\n"
            "Containers: the container engine's log, its Linux's console, why it last didn't start, and its settings.\n"
            "Crash Reports: macOS's reports of Brisel's processes that quit, from the last 30 days.\n"
            "\nPasswords are left out. VM names, folder paths and this Mac's user name are in it.\n";
    return text;
}

std::string redactJSON(std::string_view bytes) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception&) {
        return notJSON;
    }
    if (!value.is_object() && !value.is_array()) return notJSON;
    try {
        // nlohmann sorts object keys and never escapes "/".
        return redact(value).dump(2);
    } catch (const nlohmann::json::exception&) {
        return notJSON;
    }
}

std::optional<std::string> logTail(const fs::path& file, uint64_t limit) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    uint64_t size = uint64_t(end);
    uint64_t start = size <= limit ? 0 : size - limit;
    std::string bytes(size - start, '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(start + done));
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += size_t(n);
    }
    bytes.resize(done);
    if (start == 0) return bytes;
    size_t lineFeed = bytes.find('\n');
    std::string part = lineFeed == std::string::npos ? bytes : bytes.substr(lineFeed + 1);
    uint64_t dropped = size - part.size();
    return "(The log's first " + fileByteCountText(dropped) + " are left out.)\n" + part;
}

std::vector<fs::path> crashReports(const fs::path& folder, Date cutOff) {
    std::vector<std::pair<fs::path, Date>> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        if (!path.filename().string().starts_with("Brisel") || path.extension() != ".ips") continue;
        auto date = modificationDate(path);
        if (date && *date >= cutOff) found.emplace_back(path, *date);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<fs::path> result;
    for (size_t i = 0; i < found.size() && i < 20; ++i) result.push_back(found[i].first);
    return result;
}

void pruneArchives(const fs::path& keep) {
    std::vector<std::pair<fs::path, Date>> zips;
    std::error_code error;
    for (fs::directory_iterator it(keep.parent_path(), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() != ".zip" || path.filename() == keep.filename()) continue;
        zips.emplace_back(path, modificationDate(path).value_or(Date::min()));
    }
    std::stable_sort(zips.begin(), zips.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 4; i < zips.size(); ++i) fs::remove(zips[i].first, error);
}

fs::path collect(std::string_view report, const std::optional<std::string>& problem, const std::vector<Machine>& machines,
                 const fs::path& containersRoot, const fs::path& containersLogFile, Date date, const Places& places) {
    std::string name = "Brisel Diagnostics " + dateStamp(date);
    // Staged in the private scratch folder: the report holds VM files that other users must not read.
    fs::path staging = places.scratch / ("Brisel Diagnostics " + UUID::random().string());
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{staging};
    fs::path top = staging / name;
    fs::create_directories(top);
    writeFileAtomically(top / "README.txt", readme(problem, date));
    writeFile(top / "report.json", redactJSON(report));
    fs::create_directories(top / "Logs");

    for (const Machine& machine : machines) {
        std::string tag = label(machine);
        std::string logName = machine.name;
        std::replace(logName.begin(), logName.end(), '/', '-');
        fs::path log = places.logs / (logName + ".log");
        fs::path oldLog = places.logs / (logName + ".old.log");
        if (machine.wholeLog) {
            if (fs::exists(log)) fs::copy_file(log, top / "Logs" / (tag + ".log"));
            if (fs::exists(oldLog)) fs::copy_file(oldLog, top / "Logs" / (tag + ".old.log"));
        } else if (auto tail = logTail(log, tailLimit)) {
            writeFile(top / "Logs" / (tag + ".log"), *tail);
        }
        fs::path vmFolder = top / "VMs" / tag;
        fs::create_directories(vmFolder);
        for (const char* file : {"config.json", "base.json", "tools-connected", "install.log"}) {
            auto bytes = readWhole(machine.folder / file);
            if (!bytes) continue;
            writeFile(vmFolder / file, std::string_view(file).ends_with(".json") ? redactJSON(*bytes) : *bytes);
        }
    }

    fs::path logFile = containersLogFile;
    std::vector<fs::path> containerFiles = {logFile, fs::path(logFile).replace_extension("1.log"),
                                            fs::path(logFile).replace_extension("old.log"),
                                            containersRoot / "console.log", containersRoot / "engine-status.json",
                                            containersRoot / "settings.json", containersRoot / "unsupported.log"};
    for (const auto& file : containerFiles) {
        auto tail = logTail(file, tailLimit);
        if (!tail) continue;
        fs::create_directories(top / "Containers");
        writeFile(top / "Containers" / file.filename(), *tail);
    }

    auto crashes = crashReports(places.crashReports, date - std::chrono::seconds(2592000));
    if (!crashes.empty()) {
        fs::create_directories(top / "Crash Reports");
        for (const auto& crash : crashes) fs::copy_file(crash, top / "Crash Reports" / crash.filename());
    }

    fs::path destinationFolder = places.logs / "Diagnostics";
    fs::create_directories(destinationFolder);
    fs::path zip = destinationFolder / (name + ".zip");
    std::error_code ignored;
    fs::remove(zip, ignored);
    int status = places.zip({"-c", "-k", "--norsrc", "--noextattr", "--noqtn", "--noacl", "--keepParent",
                             top.string(), zip.string()});
    if (status == 0 && fs::exists(zip)) {
        pruneArchives(zip);
        return zip;
    }
    fs::remove(zip, ignored);
    throw BriselMessage("Brisel couldn't zip the diagnostics (ditto " + std::to_string(status) + ").");
}

void fuzzRedaction(std::span<const uint8_t> input) {
    std::string out = redactJSON(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    (void)out;
}

std::map<std::string, Fact> macFacts() {
    std::map<std::string, Fact> facts;
    auto firstLine = [](const fs::path& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    };
    facts["model"] = firstLine("/sys/class/dmi/id/product_name");
    std::string chip;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        size_t colon = line.find(':');
        if (colon != std::string::npos) chip = line.substr(line.find_first_not_of(" \t", colon + 1));
        break;
    }
    facts["chip"] = chip;
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts["cores"] = int64_t(cores > 0 ? cores : 1);
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    facts["memoryGB"] = int64_t(uint64_t(pages) * uint64_t(pageSize) / 1073741824ull);
    std::string system;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        system = line.substr(12);
        if (system.size() >= 2 && system.front() == '"' && system.back() == '"') system = system.substr(1, system.size() - 2);
    }
    facts["macOS"] = system;
    return facts;
}

}  // namespace brisel::Diagnostics
