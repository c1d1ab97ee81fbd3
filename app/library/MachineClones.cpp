// New machines from a base image, clones, and the shutdown that comes before a copy.
#include "app/library/MachineStore.h"
#include "app/library/LibraryText.h"

#include "app/library/Machine.h"
#include "app/library/MachineSettings.h"
#include "shared/model/BaseImage.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/SparseFiles.h"
#include "foundation/AtomicFile.h"
#include "foundation/PropertyList.h"
#include "platform/dispatch/Queue.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace brisel {

namespace {

const std::vector<std::string>& cloneFiles(GuestOS guest) {
    static const std::vector<std::string> mac = {"disk.asif", "aux.img", "hardware-model.bin", "machine-identifier.bin",
                                                 "tools-connected"};
    static const std::vector<std::string> windows = {"disk.qcow2", "vars.fd", "tpm.state", "tools-connected",
                                                     "clipboard-delivered"};
    static const std::vector<std::string> linux = {"disk.asif", "efi-vars.bin", "tools-connected", "Image",
                                                   "root.ext4", "disk.img"};
    switch (guest) {
    case GuestOS::macOS: return mac;
    case GuestOS::windows: return windows;
    case GuestOS::linux: return linux;
    }
    return mac;
}

bool stillInstalling(const Machine& machine) {
    return machine.config().installation && machine.config().installation->isInstalled != true;
}

}  // namespace

std::string MachineStore::uniqueName(const std::string& system) const {
    for (int64_t n = int64_t(m_machines.size()) + 1;; ++n) {
        std::string text = system + " VM " + std::to_string(n);
        bool taken = std::any_of(m_machines.begin(), m_machines.end(),
                                 [&](const auto& machine) { return machine->config().name == text; });
        if (!taken) return text;
    }
}

std::shared_ptr<Machine> MachineStore::createMachine(const std::string& name, const BaseImage& base, int64_t cpuCount,
                                                     int64_t memoryMB, int64_t diskGB, bool gpuAcceleration,
                                                     const fs::path& baseDisk, std::optional<fs::path> location) {
    MachineLimits limits = MachineLimits::make(base, SparseFiles::dataBytes(baseDisk), false);
    std::string trimmed = trimmedText(name);
    if (trimmed.empty()) throw BriselMessage::invalidName();
    MachineSettings settings = MachineSettings::forNewMachine(trimmed, limits, true);
    settings.cpuCount = std::min(std::max(cpuCount, limits.cpu.lower), limits.cpu.upper);
    settings.memoryMB =
        MachineLimits::roundMemoryMB(memoryMB, limits.memoryMB.lower, limits.memoryMB.upper, limits.memoryInWholeGB);
    settings.diskLimitGB = std::min(std::max(diskGB, limits.diskGB.lower), limits.diskGB.upper);
    settings.gpuAcceleration = gpuAcceleration && base.gpuAccelerationHelp().has_value();
    settings.account = GuestAccount{"", "", "", true, false};
    m_paths.createFolders();
    fs::path bundle = newBundleURL(settings.name, location);
    auto machine = Machine::create(settings, bundle, base, baseDisk);
    if (neighbours.placeDockApp) neighbours.placeDockApp(*machine);
    add({machine});
    return machine;
}

void MachineStore::copyBundleFiles(const fs::path& source, const fs::path& destination, const MachineConfig& config) {
    if (::mkdir(destination.c_str(), 0755) != 0)
        throw fs::filesystem_error("Couldn't make the clone's folder", destination,
                                   std::error_code(errno, std::generic_category()));
    try {
        std::vector<std::string> names = cloneFiles(config.guest);
        names.push_back("base.json");
        for (const auto& name : names) {
            std::error_code error;
            if (fs::symlink_status(source / name, error).type() == fs::file_type::not_found) continue;
            copyFileCloning(source / name, destination / name);
        }
        MachineConfigFile::write(destination, config);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        throw;
    }
}

void MachineStore::writeNewMachineIdentifier(const fs::path& destination) {
    // The identifier's data: a property list with a random chip identifier, as a new Mac gets one.
    uint64_t ecid = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&ecid), sizeof ecid) != 1)
        throw std::runtime_error("The system's random source failed.");
    PropertyList::Dictionary identifier = {{"ECID", int64_t(ecid >> 1)}};
    auto bytes = PropertyList(identifier).encode(PropertyList::Format::binary);
    writeFileAtomically(destination / "machine-identifier.bin",
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

dispatch::Task<void> MachineStore::copyBundleForClone(fs::path source, fs::path destination, MachineConfig config) {
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::userInitiated));
    copyBundleFiles(source, destination, config);
    if (config.guest == GuestOS::macOS) writeNewMachineIdentifier(destination);
}

dispatch::Task<std::shared_ptr<Machine>> MachineStore::clone(std::shared_ptr<Machine> source) {
    co_await dispatch::resumeOn(dispatch::main());
    const std::string& sourceName = source->config().name;
    if (stillInstalling(*source))
        throw BriselMessage(curlyQuoted(sourceName) + " is still installing its system. Clone it once it's installed.");
    if (source->status() != MachineStatus::stopped) throw BriselMessage("Shut down " + curlyQuoted(sourceName) + " to clone it.");
    m_paths.createFolders();

    MachineConfig config = source->config();
    config.id = UUID::random();
    std::string name = sourceName + " Clone";
    for (int64_t n = 2; std::any_of(m_machines.begin(), m_machines.end(),
                                    [&](const auto& machine) { return machine->config().name == name; });
         ++n)
        name = sourceName + " Clone " + std::to_string(n);
    config.name = name;
    config.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    config.session.reset();
    config.startsAtLogin = false;
    config.macAddress = randomMACAddress();
    if (config.hardwareID) config.hardwareID = UUID::random();

    fs::path destination = newBundleURL(name, source->folder().parent_path());
    std::string pending = standardized(destination).string();
    pendingFolders.insert(pending);
    std::exception_ptr failure;
    try {
        co_await copyBundleForClone(source->folder(), destination, config);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());
    if (failure) {
        pendingFolders.erase(pending);
        std::rethrow_exception(failure);
    }
    MachineConfig written;
    try {
        written = MachineConfigFile::read(destination);
    } catch (const std::exception&) {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        pendingFolders.erase(pending);
        throw BriselMessage("The clone of " + curlyQuoted(sourceName) + " couldn't be read.");
    }
    auto copy = std::make_shared<Machine>(destination, written);
    if (copy->ownBase() && neighbours.placeDockApp) neighbours.placeDockApp(*copy);
    // The clone's guest account has the source's password.
    try {
        if (auto password = KeptPasswords::readKeychainItem(source->id()))
            KeptPasswords::writeKeychainItem(*password, copy->id(), copy->config().name);
    } catch (const std::exception&) {
    }
    std::vector<std::shared_ptr<Machine>> list = m_machines;
    auto at = std::find(list.begin(), list.end(), source);
    list.insert(at == list.end() ? list.end() : at + 1, copy);
    setMachines(std::move(list));
    saveLibrary();
    pendingFolders.erase(pending);
    co_return copy;
}

dispatch::Task<std::shared_ptr<Machine>> MachineStore::shutDownAndClone(std::shared_ptr<Machine> source) {
    co_await dispatch::resumeOn(dispatch::main());
    if (stillInstalling(*source))
        throw BriselMessage(curlyQuoted(source->config().name) +
                            " is still installing its system. Clone it once it's installed.");
    co_await shutDownForCopy(source, false);
    auto copy = co_await clone(source);
    co_return copy;
}

dispatch::Task<void> MachineStore::shutDownForCopy(std::shared_ptr<Machine> machine, bool forTransfer) {
    co_await dispatch::resumeOn(dispatch::main());
    std::string name = curlyQuoted(machine->config().name);
    std::string didntStart = name + (forTransfer ? " didn't start, so it couldn't be shut down to compress it for transfer."
                                                 : " didn't start, so it couldn't be shut down to clone it.");
    auto pause = []() -> dispatch::Task<void> {
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(100));
        } catch (const dispatch::Cancelled&) {
        }
    };
    MachineStatus status = machine->status();
    if (status == MachineStatus::suspended) {
        std::optional<UUID> before = m_limitPrompt ? std::optional(m_limitPrompt->id) : std::nullopt;
        co_await start(machine);
        if (m_limitPrompt && m_limitPrompt->starting == machine && (!before || *before != m_limitPrompt->id))
            throw dispatch::Cancelled();
        auto deadline = dispatch::now() + std::chrono::seconds(60);
        while (machine->isLaunching && dispatch::now() < deadline) co_await pause();
        while (machine->status() == MachineStatus::starting && dispatch::now() < deadline) co_await pause();
        if (machine->status() != MachineStatus::running && machine->status() != MachineStatus::paused)
            throw BriselMessage(didntStart);
    } else if (status != MachineStatus::running && status != MachineStatus::paused) {
        throw BriselMessage(didntStart);
    }
    (void)co_await machine->perform("stop");
    for (int i = 0; i < 1800; ++i) {
        if (machine->status() == MachineStatus::stopped || machine->status() == MachineStatus::suspended) break;
        co_await pause();
    }
    if (machine->status() != MachineStatus::stopped)
        throw BriselMessage(name + (forTransfer ? " didn't shut down, so it wasn't compressed."
                                                : " didn't shut down, so it wasn't cloned."));
}

}  // namespace brisel
