#include "app/library/Machine.h"

#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "platform/workspace/Trash.h"
#include "shared/model/MachineConfigFile.h"
#include "foundation/FoundationError.h"
#include "platform/defaults/Defaults.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;

namespace brisel {

void raiseLibraryRevision() {
    defaults::Store& store = defaults::mainAppDefaults();
    try {
        store.set("BriselLibraryRevision", store.integer("BriselLibraryRevision").value_or(0) + 1);
    } catch (const FoundationError&) {
        // Readers poll the counter; a setting that can't be written only delays what they notice.
    }
}

Machine::Machine(fs::path folder, MachineConfig config) : m_folder(std::move(folder)), m_config(std::move(config)) {
    std::error_code error;
    m_status = fs::exists(savedSessionURL(), error) ? MachineStatus::suspended : MachineStatus::stopped;
    if (m_status == MachineStatus::stopped && m_config.session) {
        MachineConfig copy = m_config;
        copy.session.reset();
        setConfig(std::move(copy));
    }
    reloadOwnBase();
    setSnapshots(MachineSnapshots::list(m_folder));
    refreshDiskUsage();
}

Machine::~Machine() = default;

ObservationRegistrar::Token Machine::observe(std::function<void(Property)> observer) {
    return m_registrar.observe([observer = std::move(observer)](int property) { observer(Property(property)); });
}

void Machine::setFolder(fs::path folder) {
    if (folder == m_folder) return;
    m_folder = std::move(folder);
    m_registrar.notify(int(Property::folder));
    raiseLibraryRevision();
}

void Machine::setConfig(MachineConfig config) {
    if (config == m_config) {
        m_config.unknownKeys = std::move(config.unknownKeys);
        return;
    }
    bool renamed = config.name != m_config.name;
    m_config = std::move(config);
    m_registrar.notify(int(Property::config));
    if (renamed) raiseLibraryRevision();
}

bool Machine::canKeepRunningState() const {
    if (m_config.guest != GuestOS::linux) return true;
    if (!m_config.session) return true;
    return !m_config.session->gpuAcceleration;
}

std::string Machine::systemDescription() const {
    if (m_config.guestVersion) return m_config.guestVersion->name;
    if (m_ownBase) return m_ownBase->displayName();
    std::string kind = m_config.guest == GuestOS::windows ? "Windows" : m_config.guest == GuestOS::linux ? "Linux" : "macOS";
    return kind + " (" + m_config.baseBuild + ")";
}

fs::path Machine::diskURL() const {
    if (m_config.agentOS) return m_folder / "disk.img";
    return m_folder / (m_config.guest == GuestOS::windows ? "disk.qcow2" : "disk.asif");
}

fs::path Machine::savedSessionURL() const {
    return m_folder / (m_config.guest == GuestOS::windows ? "Suspended Session" : "state.vzvmsave");
}

void Machine::refreshDiskUsage() {
    setDiskUsage(int64_t(files::allocatedSize(diskURL()).value_or(0)));
    setIsOverDiskLimit(m_diskUsage >= m_config.diskLimit);
}

MachineConfig Machine::editFile(const std::function<void(MachineConfig&)>& change) {
    bool fileRead = false;
    try {
        return MachineConfigFile::update(m_folder, [&](MachineConfig& config) {
            fileRead = true;
            change(config);
        });
    } catch (const DecodingError&) {
        if (fileRead) throw;
    } catch (const FoundationError&) {
        if (fileRead) throw;
    }
    // The file is missing or damaged: the edit starts from what the app holds.
    MachineConfig copy = m_config;
    change(copy);
    MachineConfigFile::write(m_folder, copy);
    return copy;
}

void Machine::saveConfig(bool keepSession) {
    const MachineConfig& memory = m_config;
    editFile([&](MachineConfig& file) {
        MachineConfig copy = memory;
        // The machine process records these as it learns them from the guest.
        copy.isProvisioned = file.isProvisioned;
        copy.guestVersion = file.guestVersion;
        copy.installation = file.installation;
        copy.basicDisplay = file.basicDisplay;
        copy.displayRepairPending = file.displayRepairPending;
        copy.reinstallsToolsFromDrive = file.reinstallsToolsFromDrive;
        copy.lastDisplayRecovery = file.lastDisplayRecovery;
        copy.displayRecoveries = file.displayRecoveries;
        copy.secureBootApplied = file.secureBootApplied;
        copy.secureBootWaitsForBitLocker = file.secureBootWaitsForBitLocker;
        copy.view = file.view;
        if (file.isProvisioned) copy.account = file.account;
        if (keepSession) copy.session = file.session;
        if (copy.unknownKeys.empty()) copy.unknownKeys = file.unknownKeys;
        file = std::move(copy);
    });
}

void Machine::recordInstallation(const std::optional<MachineInstallation>& installation) {
    reloadOwnBase();
    MachineConfig written = editFile([&](MachineConfig& config) {
        config.installation = installation;
        if (m_ownBase) config.baseBuild = m_ownBase->manifest.build;
    });
    MachineConfig copy = m_config;
    copy.installation = installation;
    setConfig(copy);
    copy.baseBuild = written.baseBuild;
    setConfig(std::move(copy));
}

void Machine::setAccountName(const std::string& name, const std::optional<std::string>& fullName) {
    bool changed = false;
    MachineConfig written;
    // Read first: an equal name writes nothing and posts nothing.
    std::optional<MachineConfig> file;
    try {
        file = MachineConfigFile::read(m_folder);
    } catch (const DecodingError&) {
    } catch (const FoundationError&) {
    }
    const GuestAccount& current = file ? file->account : m_config.account;
    if (current.name == name && (!fullName || *fullName == current.fullName)) return;
    written = editFile([&](MachineConfig& config) {
        config.account.name = name;
        if (fullName) config.account.fullName = *fullName;
        changed = true;
    });
    MachineConfig copy = m_config;
    copy.account = written.account;
    setConfig(std::move(copy));
    if (changed && hasLiveProcess()) {
        machineLinkPort().postCommand({"reloadSettings", m_config.id.string(), std::nullopt, std::nullopt});
    }
}

bool Machine::hasLiveProcess() const { return process && !process->isTerminated(); }

std::optional<std::string> Machine::moveBlocker() const {
    const std::string& name = m_config.name;
    if (m_moving) return "\u201C" + name + "\u201D is moving already.";
    if (m_status != MachineStatus::stopped) return "Shut \u201C" + name + "\u201D down to move it.";
    if (hasLiveProcess()) return "Close \u201C" + name + "\u201D's window to move it.";
    if (m_preparation || m_isGettingFile || installRun || m_installing) {
        return "Wait for \u201C" + name + "\u201D's install to finish, or stop it, to move it.";
    }
    return std::nullopt;
}

void Machine::relocate(const fs::path& folder) {
    setFolder(folder);
    reloadOwnBase();
    setSnapshots(MachineSnapshots::list(m_folder));
    refreshDiskUsage();
}

void Machine::moveToTrash() { workspace::moveToTrash(m_folder); }

void Machine::setAutoSignInSetUp(bool value) {
    if (m_config.autoSignInSetUp == value) return;
    MachineConfig copy = m_config;
    copy.autoSignInSetUp = value;
    setConfig(std::move(copy));
    try {
        saveConfig(true);
    } catch (const std::exception&) {
        // Memory holds the new value; the next save writes it.
    }
}

}  // namespace brisel
