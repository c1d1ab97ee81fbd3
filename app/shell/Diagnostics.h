#pragma once
// The diagnostics report: one zip with what Brisel says of itself, this computer, each VM's log and
// files, the container engine's files and the crash reports of Brisel's processes. Secrets are left
// out before anything is written; the zip stays in the log folder's "Diagnostics", newest five kept.
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::Diagnostics {

struct Machine {
    UUID id;
    std::string name;
    std::filesystem::path folder;
    bool wholeLog = false;
};

// Where a collection reads and writes; current() is this user's, tests give their own.
struct Places {
    std::filesystem::path logs;          // the app's log folder: VM logs, "Diagnostics"
    std::filesystem::path crashReports;  // the crash reports of Brisel's processes
    std::filesystem::path scratch;       // private staging
    // The zip tool (the copy tool's archive mode); tests may stand in a failing one.
    std::function<int(const std::vector<std::string>&)> zip;
    static Places current();
};

// Writes the zip and answers its path. Throws std::filesystem::filesystem_error, std::system_error or
// BriselMessage (a failed zip). Blocks: call it off the main thread.
std::filesystem::path collect(std::string_view report, const std::optional<std::string>& problem,
                              const std::vector<Machine>& machines, const std::filesystem::path& containersRoot,
                              const std::filesystem::path& containersLogFile, Date date,
                              const Places& places = Places::current());

// "model", "chip", "cores", "memoryGB" and "macOS" of this computer: the DMI product name, the CPU's
// model name, the processor count, physical memory in GiB and the system's name.
using Fact = std::variant<std::string, int64_t>;
std::map<std::string, Fact> macFacts();

// Parts of the collection.
std::string label(const Machine& machine);
std::string dateStamp(Date date);
std::string readme(const std::optional<std::string>& problem, Date date);
std::string redactJSON(std::string_view bytes);
std::optional<std::string> logTail(const std::filesystem::path& file, uint64_t limit);
std::vector<std::filesystem::path> crashReports(const std::filesystem::path& folder, Date cutOff);
void pruneArchives(const std::filesystem::path& keep);

// Runs hostile text through the redaction (fuzz target and its replayed inputs).
void fuzzRedaction(std::span<const uint8_t> input);

}  // namespace brisel::Diagnostics
