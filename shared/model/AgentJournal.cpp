#include "shared/model/AgentJournal.h"

#include "shared/model/ModelCoding.h"
#include "shared/model/MachineSnapshots.h"
#include "foundation/AtomicFile.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

namespace brisel::AgentJournal {

namespace fs = std::filesystem;
using nlohmann::json;

void appendTimeline(const std::string& message, const std::optional<std::string>& detail, const fs::path& machineFolder) {
    std::error_code error;
    const fs::path agent = machineFolder / "Agent";
    if (!fs::is_directory(agent, error)) return;
    const fs::path file = agent / "timeline.md";
    bool isNew = !fs::exists(file, error);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (!out) return;
    if (isNew) out << "# Timeline\n\n";
    out << "- " << encodeFileDate(std::chrono::system_clock::now()) << ": " << message << "\n";
    if (detail) {
        std::istringstream lines(*detail);
        for (std::string line; std::getline(lines, line);) out << "  > " << line << "\n";
    }
}

void recordRevert(const fs::path& machineFolder, const MachineSnapshot& snapshot, const RevertOrigin& origin) {
    try {
        const fs::path file = machineFolder / "agent.json";
        std::error_code error;
        bool exists = fs::exists(file, error);
        if (exists || origin.agentToken || (snapshot.hasSession && !snapshot.agents.empty())) {
            json journal = json::object();
            if (exists) {
                json read = readJSONFile(file, 16u << 20);
                if (read.is_object()) journal = std::move(read);
            }
            json entry = {{"snapshotID", snapshot.id.string()},
                          {"snapshotName", snapshot.name},
                          {"snapshotCreatedAt", encodeFileDate(snapshot.createdAt)},
                          {"revertedAt", encodeFileDate(std::chrono::system_clock::now())}};
            if (origin.agentToken) entry["agentToken"] = *origin.agentToken;
            if (origin.message) entry["message"] = *origin.message;
            if (snapshot.hasSession) entry["agents"] = snapshot.agents;
            if (!journal["reverts"].is_array()) journal["reverts"] = json::array();
            journal["reverts"].push_back(entry);
            if (origin.message) journal["messageForNextAgent"] = *origin.message;
            writeJSONFile(file, journal);
        }
    } catch (const std::exception&) {
        // The journal is a record for agents; a revert never fails because of it.
    }
    appendTimeline("Reverted to \xE2\x80\x9C" + snapshot.name + "\xE2\x80\x9D (" + encodeFileDate(snapshot.createdAt) + ").",
                   origin.message, machineFolder);
}

}  // namespace brisel::AgentJournal
