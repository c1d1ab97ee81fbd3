// Settings the guest or the machine window change, written back to config.json.
#include "machine/session/MachineSession.h"

#include "foundation/AtomicFile.h"
#include "foundation/UTF8.h"
#include "shared/model/MachineConfigFile.h"

namespace brisel {

void MachineSession::updateSettings(const std::function<void(MachineConfig&)>& change) {
    try {
        // The file is the base, never the session's copy: what the app saved a moment ago survives.
        MachineConfigFile::Lock lock(m_folder);
        MachineConfig current;
        try {
            current = MachineConfig::decode(readFileContents(MachineConfigFile::path(m_folder), 16u << 20));
        } catch (const std::exception&) {
            return;  // unreadable or undecodable: the change is dropped
        }
        MachineConfig changed = current;
        change(changed);
        if (changed == current) return;
        MachineConfigFile::writeLocked(m_folder, changed);
    } catch (const std::exception& error) {
        setLastError(std::string(settingsNotSavedPrefix) + error.what());
        sendReport();
        return;
    }
    reloadSettings();
    sendReport();
}

void MachineSession::saveNaturalScrolling(bool natural) {
    updateSettings([natural](MachineConfig& config) { config.naturalScrolling = natural; });
}

bool MachineSession::isGuestHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

bool MachineSession::isGuestSystemName(std::string_view name) {
    if (name.empty() || name.size() > 256 || !isValidUTF8(name)) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

void MachineSession::saveGuestHostName(const std::string& name) {
    if (!isGuestHostName(name)) return;
    updateSettings([&name](MachineConfig& config) { config.guestHostName = name; });
}

void MachineSession::saveGuestVersion(const std::string& name) {
    if (!isGuestSystemName(name)) return;
    updateSettings([&name](MachineConfig& config) { config.guestVersion = GuestVersion{name, ""}; });
}

}  // namespace brisel
