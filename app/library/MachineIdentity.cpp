// Machine relocation, identity and single settings changed from outside the machine process.
#include "app/library/Machine.h"
#include "app/library/LibraryText.h"

#include "shared/model/MachineConfigFile.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace brisel {

namespace {

// A random unicast address with the locally administered bit set, as a copy's new network card gets.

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
    if (newMACAddress) copy.macAddress = randomMACAddress();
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
