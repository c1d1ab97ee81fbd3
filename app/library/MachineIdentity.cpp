// Machine relocation, identity and single settings changed from outside the machine process.
#include "app/library/Machine.h"

#include "shared/model/MachineConfigFile.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace brisel {

namespace {

// A random unicast address with the locally administered bit set, as a copy's new network card gets.
std::string randomLocallyAdministeredAddress() {
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The system's random source failed.");
    bytes[0] = (bytes[0] & 0xFC) | 0x02;
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

}  // namespace

void Machine::moved(const fs::path& folder) {
    setFolder(folder);
    reloadOwnBase();
    setSnapshots(MachineSnapshots::list(m_folder));
    refreshDiskUsage();
    if (refreshDockApp) refreshDockApp(*this);
}

void Machine::giveNewIdentity(bool newID, bool newMACAddress) {
    MachineConfig copy = m_config;
    if (newID) copy.id = UUID::random();
    if (newMACAddress) copy.macAddress = randomLocallyAdministeredAddress();
    copy.session.reset();
    MachineConfigFile::write(m_folder, copy);
    setConfig(std::move(copy));
    std::error_code ignored;
    fs::remove_all(savedSessionURL(), ignored);
    if (newID && m_config.guest == GuestOS::linux) fs::remove(m_folder / "machine-identifier.bin", ignored);
    setStatus(MachineStatus::stopped);
}

void Machine::saveName(const std::string& name) {
    MachineConfig copy = m_config;
    copy.name = name;
    MachineConfigFile::write(m_folder, copy);
    setConfig(std::move(copy));
    followName();
}

void Machine::setView(MachineView view) {
    if (m_config.view == view) return;
    editFile([&](MachineConfig& file) { file.view = view; });
    MachineConfig copy = m_config;
    copy.view = view;
    setConfig(std::move(copy));
    if (process) post("reloadSettings");
}

void Machine::applyDefaultNetwork() {
    MachineConfig copy = m_config;
    copy.defaultNetwork = NetworkChoice::savedDefault();
    copy.defaultLocalNetwork = savedDefaultLocalNetwork();
    if (copy == m_config) return;
    setConfig(std::move(copy));
    if (process) post("reloadSettings");
}

void Machine::setAccount(const std::string& name, const std::string& password) {
    if (m_config.isProvisioned) return;
    GuestAccount account = m_config.account;
    account.name = name;
    account.password = password;
    GuestAccount::macProvisioningOptions(account, HostSystem::current().macOSMajorVersion);
    MachineConfig copy = m_config;
    copy.account = std::move(account);
    setConfig(std::move(copy));
    saveConfig(true);
}

}  // namespace brisel
