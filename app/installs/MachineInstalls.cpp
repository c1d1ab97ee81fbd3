#include "app/installs/MachineInstalls.h"

#include "app/installs/InstallError.h"
#include "app/installs/InstallSpace.h"
#include "app/installs/OSImages.h"
#include "app/library/Machine.h"
#include "app/library/MachineLocation.h"
#include "app/library/MachineStore.h"
#include "foundation/UUID.h"
#include "platform/dispatch/Queue.h"
#include "platform/workspace/Volumes.h"

#include <algorithm>

namespace brisel {

namespace fs = std::filesystem;

namespace {

bool isCancellation(const std::exception_ptr& error) { return dispatch::isCancellation(error); }


bool hasPendingInstall(const Machine& machine) {
    const auto& record = machine.config().installation;
    return record && !record->installer;
}

OSImageDestination destinationOf(const std::optional<InstallerPlace>& place, const fs::path& bundle) {
    if (!place || place->kind == InstallerPlace::Kind::baseOS) return OSImageDestination::baseOS();
    if (place->kind == InstallerPlace::Kind::machine) return OSImageDestination::machine(bundle);
    return OSImageDestination::chosenFolder(fs::path(place->path) / "");
}

// The volume path of a location on a removable drive: "/media/<user>/<name>", "/run/media/<user>/<name>"
// or "/mnt/<name>", where the desktop mounts such drives.
std::optional<fs::path> removableVolumePath(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
        if (part != "/" && !part.empty()) parts.push_back(part.string());
    }
    if (parts.size() >= 3 && parts[0] == "media") return fs::path("/media") / parts[1] / parts[2];
    if (parts.size() >= 4 && parts[0] == "run" && parts[1] == "media") return fs::path("/run/media") / parts[2] / parts[3];
    if (parts.size() >= 2 && parts[0] == "mnt") return fs::path("/mnt") / parts[1];
    return std::nullopt;
}

}  // namespace

std::optional<OSImageWork> installWork(const Machine& machine) {
    const auto& record = machine.config().installation;
    if (!record) return std::nullopt;
    return OSImageWork{OSImageSource::fromKey(record->source), destinationOf(record->installerPlace, machine.folder())};
}

bool isInstallRetryable(const Machine& machine) {
    if (!hasPendingInstall(machine) || machine.preparation() || machine.status() != MachineStatus::stopped) return false;
    const auto& record = *machine.config().installation;
    if (!(record.isStopped.value_or(false) || machine.failedGettingFile())) return false;
    return OSImageSource::fromKey(record.source).asDownload() != nullptr;
}

void endInstallRun(Machine& machine, const UUID& run) {
    if (machine.installRun != run) return;
    machine.setIsGettingFile(false);
    machine.installRun.reset();
}

MachineInstalls::MachineInstalls(MachineStore& store, OSImages& images, Options options)
    : m_store(store), m_images(images), m_options(std::move(options)) {}

void MachineInstalls::attach() {
    m_store.install = [this](std::shared_ptr<Machine> machine) { return install(std::move(machine)); };
    m_store.neighbours.resumeInstalls = [this] { resumeInstalls(); };
    m_store.neighbours.stopInstall = [this](Machine& machine) { stopInstall(machine); };
    m_store.neighbours.removeUnclaimedInstallers = [this] { removeUnclaimedInstallers(); };
}

bool MachineInstalls::isInStore(const Machine& machine) const {
    const auto& machines = m_store.machines();
    return std::any_of(machines.begin(), machines.end(), [&](const auto& m) { return m.get() == &machine; });
}

dispatch::Task<void> MachineInstalls::install(std::shared_ptr<Machine> machine) {
    if (!machine->config().installation) co_return;
    MachineInstallation record = *machine->config().installation;
    if (record.installer || machine->preparation()) co_return;
    if (record.isStopped.value_or(false)) {
        record.isStopped.reset();
        try {
            machine->recordInstallation(record);
        } catch (const std::exception&) {
            // The run goes on; the next write records the change.
        }
    }
    OSImageSource source = OSImageSource::fromKey(record.source);
    const UUID run = UUID::random();
    machine->installRun = run;
    if (source.asDownload() && *source.asDownload() == Download::agentOS) {
        if (m_options.installAgentOS) co_await m_options.installAgentOS(machine, run);
        co_return;
    }
    machine->setLastError(std::nullopt);
    machine->setFailedGettingFile(false);
    auto expected = m_images.expectedImage(source);
    machine->setPreparation(InstallStatus{
        expected ? "Getting " + expected->displayName() + " ready…" : "Getting its system ready…", std::nullopt, std::nullopt});
    machine->setIsGettingFile(true);
    std::exception_ptr failure;
    std::optional<OSImage> image;
    try {
        image = co_await m_images.fetch(source, destinationOf(record.installerPlace, machine->folder()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool fallback = false;
        try {
            std::rethrow_exception(failure);
        } catch (const InstallSpace::Shortage& shortage) {
            bool inBaseOS = !record.installerPlace || record.installerPlace->kind == InstallerPlace::Kind::baseOS;
            fallback = shortage.isMac && inBaseOS && !workspace::sameVolume(machine->folder(), m_store.paths().root) &&
                       machine->installRun == run;
        } catch (...) {
        }
        if (!fallback) {
            fail(*machine, run, failure);
            co_return;
        }
        // The library's drive is full: the installer comes into the machine's own bundle instead.
        record.installerPlace = InstallerPlace::machine();
        try {
            machine->recordInstallation(record);
            removeUnclaimedInstallers();
        } catch (...) {
            fail(*machine, run, std::current_exception());
            co_return;
        }
        failure = nullptr;
        try {
            image = co_await m_images.fetch(source, OSImageDestination::machine(machine->folder()));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            fail(*machine, run, failure);
            co_return;
        }
    }
    if (!isInStore(*machine) || machine->installRun != run) {
        endInstallRun(*machine, run);
        co_return;
    }
    machine->setIsGettingFile(false);
    machine->setPreparation(InstallStatus{"Preparing to install " + image->displayName() + "…", std::nullopt, std::nullopt});
    fs::path bundle = machine->folder();
    MachineConfig config = machine->config();
    LibraryPaths paths = m_store.paths();
    BundlePreparation preparation = m_options.preparation;
    OSImage chosen = *image;
    co_await dispatch::resumeOn(dispatch::global());
    std::optional<MachineInstallation> prepared;
    try {
        prepared = prepareBundle(bundle, chosen, config, paths, preparation);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());
    if (!failure) {
        prepared->installsUpdates = record.installsUpdates;
        prepared->installerPlace = record.installerPlace;
        try {
            machine->recordInstallation(*prepared);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        fail(*machine, run, failure);
        co_return;
    }
    machine->setPreparation(std::nullopt);
    if (isInStore(*machine)) {
        machine->rename();
        co_await m_store.start(machine, false, false, false);
    }
    endInstallRun(*machine, run);
}

void MachineInstalls::fail(Machine& machine, const UUID& run, std::exception_ptr error) {
    if (machine.installRun == run) {
        machine.setPreparation(std::nullopt);
        if (isInStore(machine)) {
            bool cancelled = isCancellation(error);
            machine.setLastError(cancelled ? std::nullopt : std::optional<std::string>(describeFailure(error)));
            machine.setFailedGettingFile(machine.isGettingFile() && !cancelled);
        }
    }
    endInstallRun(machine, run);
}

void MachineInstalls::resumeInstalls() {
    removeUnclaimedInstallers();
    for (const auto& machine : m_store.machines()) {
        if (hasPendingInstall(*machine) && !machine->config().installation->isStopped.value_or(false)) {
            dispatch::spawn(dispatch::main(), install(machine));
        }
    }
}

bool MachineInstalls::canRetryInstall(const Machine& machine) const {
    if (!isInstallRetryable(machine)) return false;
    auto work = installWork(machine);
    return work && !m_images.underWay().count(*work);
}

void MachineInstalls::retryInstall(std::shared_ptr<Machine> machine) {
    if (!canRetryInstall(*machine)) return;
    m_images.clearPartialDownloads(*installWork(*machine));
    dispatch::spawn(dispatch::main(), install(std::move(machine)));
}

std::optional<InstallStatus> MachineInstalls::installProgress(const Machine& machine) const {
    if (machine.moving()) return machine.moving();
    if (machine.preparation()) {
        if (auto work = installWork(machine)) {
            if (auto it = m_images.progress().find(*work); it != m_images.progress().end()) {
                return InstallStatus{it->second.title, it->second.fraction, it->second.detail};
            }
        }
        return machine.preparation();
    }
    return machine.installing();
}

void MachineInstalls::stopGettingFile(Machine& machine) {
    if (!machine.isGettingFile()) return;
    if (auto record = machine.config().installation) {
        record->isStopped = true;
        try {
            machine.recordInstallation(record);
        } catch (const std::exception&) {
            // Stopping matters more than remembering it.
        }
    }
    stopInstall(machine);
}

void MachineInstalls::stopInstall(Machine& machine) {
    auto work = installWork(machine);
    if (!machine.preparation() || !work) return;
    machine.setPreparation(std::nullopt);
    machine.installRun.reset();
    machine.setIsGettingFile(false);
    const auto& machines = m_store.machines();
    for (const auto& other : machines) {
        if (other->preparation() && installWork(*other) == work) return;
    }
    bool abandoned = true;
    for (const auto& other : machines) {
        if (hasPendingInstall(*other) && installWork(*other) == work) abandoned = false;
    }
    for (const auto& location : m_store.locations()) {
        if (isOnDisconnectedDrive(location)) abandoned = false;
    }
    m_images.cancel(*work, abandoned);
}

void MachineInstalls::removeUnclaimedInstallers() {
    for (const auto& location : m_store.locations()) {
        if (isOnDisconnectedDrive(location)) return;
    }
    std::set<std::string> keeping;
    for (const auto& machine : m_store.machines()) {
        if (!hasPendingInstall(*machine)) continue;
        const auto& record = *machine->config().installation;
        if (!record.installerPlace || record.installerPlace->kind == InstallerPlace::Kind::baseOS) keeping.insert(record.source);
    }
    m_images.removeLeftovers(keeping);
}

bool MachineInstalls::isOnDisconnectedDrive(const MachineLocation& location) const {
    if (location.resolvedURL()) return false;
    std::vector<workspace::Mount> mounts =
        m_options.mounts ? m_options.mounts() : workspace::MountTable::current().mounts();
    auto uuidOf = [this](const workspace::Mount& mount) {
        return m_options.volumeUUID ? m_options.volumeUUID(mount) : workspace::deviceUUID(mount.source);
    };
    if (location.bookmark) {
        if (auto parts = workspace::decodeBookmark(*location.bookmark)) {
            return std::none_of(mounts.begin(), mounts.end(),
                                [&](const workspace::Mount& mount) { return uuidOf(mount) == parts->volumeUUID; });
        }
    }
    if (auto volume = removableVolumePath(fs::path(location.path))) {
        return std::none_of(mounts.begin(), mounts.end(), [&](const workspace::Mount& mount) {
            return mount.mountPoint.lexically_normal() == volume->lexically_normal();
        });
    }
    return false;
}

}  // namespace brisel
