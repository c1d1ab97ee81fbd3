#include "shared/model/AgentJournal.h"

#include "shared/model/ModelCoding.h"
#include "shared/model/MachineSnapshots.h"
#include "foundation/AtomicFile.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace brisel::AgentJournal {

namespace fs = std::filesystem;
using nlohmann::json;

std::string timelineText(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte == '\n') out += "\\n";
            else if (byte == '\r') out += "\\r";
            else if (byte == '\t') out += "\\t";
            else if (byte == '\\') out += "\\\\";
            else if (byte < 0x20 || byte == 0x7F) out += std::string("\\x") + hex[byte >> 4] + hex[byte & 15];
            else out += char(byte);
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length from the lead byte, its continuation bytes checked, and no
        // overlong form, surrogate or value past U+10FFFF.
        size_t length = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3 : byte >= 0xF0 && byte <= 0xF4 ? 4 : 0;
        uint32_t code = length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (valid) valid = !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
                           !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", unsigned(code));
            out += escaped;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

void appendTimeline(const std::string& message, const std::optional<std::string>& detail, const fs::path& machineFolder) {
    std::error_code error;
    const fs::path agent = machineFolder / "Agent";
    if (!fs::is_directory(agent, error)) return;
    const fs::path file = agent / "timeline.md";
    bool isNew = !fs::exists(file, error);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (!out) return;
    if (isNew) out << "# Timeline\n\n";
    out << "- " << encodeFileDate(std::chrono::system_clock::now()) << ": " << timelineText(message) << "\n";
    if (detail) {
        std::istringstream lines(*detail);
        for (std::string line; std::getline(lines, line);) out << "  > " << timelineText(line) << "\n";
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
