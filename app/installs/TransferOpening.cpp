#include "app/installs/TransferOpening.h"

#include "app/library/ImportProgress.h"
#include "platform/dispatch/Queue.h"

#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "foundation/AtomicFile.h"
#include "foundation/UUID.h"
#include "shared/model/BaseImage.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/MachineConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace brisel::MachineTransfer {

namespace fs = std::filesystem;

namespace {

std::string diskFileName(const MachineConfig& config) {
    if (config.agentOS) return "disk.img";
    return config.guest == GuestOS::windows ? "disk.qcow2" : "disk.asif";
}

// A random, locally administered, unicast MAC address.
std::string randomMACAddress() {
    const UUID random = UUID::random();
    auto bytes = random.bytes();
    bytes[0] = static_cast<uint8_t>((bytes[0] & 0xfc) | 0x02);
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
    return text;
}

void removeQuietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

const std::set<std::string>& acceptedNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> all = {"config.json", "base.json"};
        for (GuestOS guest : {GuestOS::macOS, GuestOS::windows, GuestOS::linux})
            for (const auto& name : machineFiles(guest)) all.insert(name);
        return all;
    }();
    return names;
}

std::string copyName(const std::string& name, const MachineStore& store) {
    auto taken = [&](const std::string& candidate) {
        for (const auto& machine : store.machines())
            if (machine->config().name == candidate) return true;
        return false;
    };
    if (!taken(name)) return name;
    for (int number = 2;; ++number)
        if (std::string candidate = name + " " + std::to_string(number); !taken(candidate)) return candidate;
}

namespace {

// Steps after the unpacking: the staged bundle made this computer's own, placed and added.
std::shared_ptr<Machine> adoptStaged(const fs::path& file, const fs::path& staging, MachineStore& store,
                                     const Arrival& arrival) {
    const fs::path machines = store.paths().virtualMachines();
    const std::string shown = file.filename().string();
    fs::path final;
    MachineConfig config;
    try {
        try {
            config = MachineConfig::decode(readFileContents(staging / "config.json"));
        } catch (const std::exception&) {
            throw BriselMessage("“" + shown + "” isn't a VM compressed for transfer, or something in it is missing.");
        }
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(staging / diskFileName(config), error)))
            throw BriselMessage("“" + shown + "” isn't a VM compressed for transfer, or something in it is missing.");
        // The configuration comes from another computer: what never travels is removed again here.
        config = transferConfiguration(std::move(config));
        config.id = UUID::random();
        for (const auto& machine : store.machines())
            if (machine->config().macAddress == config.macAddress) {
                config.macAddress = randomMACAddress();
                break;
            }
        if (config.hardwareID)
            for (const auto& machine : store.machines())
                if (machine->config().hardwareID == config.hardwareID) {
                    config.hardwareID = UUID::random();
                    break;
                }
        config.name = copyName(config.name, store);
        config.sharedFolders.clear();
        if (!config.agentOS && !arrival.downloads.empty() && fs::is_directory(arrival.downloads, error)) {
            SharedFolder downloads;
            downloads.id = UUID::random();
            downloads.name = SharedFolder::uniqueShareName(arrival.downloads, {});
            downloads.path = arrival.downloads.string();
            downloads.bookmark = SharedFolder::makeBookmark(arrival.downloads);
            config.sharedFolders.push_back(std::move(downloads));
        }
        if (auto base = BaseImage::load(staging); base && arrival.limits) {
            if (auto limits = arrival.limits(*base)) {
                config.cpuCount = std::min(limits->cpuUpper, std::max(limits->cpuLower, config.cpuCount));
                if (limits->roundMemoryMB) config.memorySize = limits->roundMemoryMB(config.memorySize >> 20) << 20;
            }
        }
        writeFileAtomically(staging / "config.json", config.encode());
        final = store.newBundleURL(config.name, machines);
        store.pendingFolders.insert(final.lexically_normal().string());
        try {
            fs::rename(staging, final);
        } catch (...) {
            store.pendingFolders.erase(final.lexically_normal().string());
            throw;
        }
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
    MachineConfig placed;
    try {
        placed = MachineConfig::decode(readFileContents(final / "config.json"));
    } catch (const std::exception&) {
        store.pendingFolders.erase(final.lexically_normal().string());
        throw BriselMessage("“" + config.name + "” couldn't be read.");
    }
    auto machine = std::make_shared<Machine>(final, placed);
    if (machine->ownBase()) {
        // Its Dock app (the store's neighbour writes it); one that can't be written is no error here.
        if (store.neighbours.placeDockApp) {
            try {
                store.neighbours.placeDockApp(*machine);
            } catch (const std::exception&) {
            }
        }
        auto problem = machine->ownBase()->hostProblem(placed.name, placed.guestVersion);
        machine->setLastError(problem ? std::optional<std::string>(problem->text()) : std::nullopt);
    }
    store.add({machine});
    store.pendingFolders.erase(final.lexically_normal().string());
    return machine;
}

}  // namespace

std::shared_ptr<Machine> openTransferFile(const fs::path& file, MachineStore& store, const Arrival& arrival) {
    store.paths().createFolders();
    const fs::path staging = store.paths().virtualMachines() / (UUID::random().string() + ".brisel");
    try {
        extractArchive(file, staging, acceptedNames(), arrival.progress, arrival.isCancelled);
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
    return adoptStaged(file, staging, store, arrival);
}

dispatch::Task<std::shared_ptr<Machine>> openTransferFileInLibrary(fs::path file, MachineStore& store, Arrival arrival) {
    store.paths().createFolders();
    const fs::path machines = store.paths().virtualMachines();
    const fs::path staging = machines / (UUID::random().string() + ".brisel");
    // The library runs one long job at a time; this one shows as "Adding “<name>”".
    std::shared_ptr<ImportProgress> progress = co_await store.beginImport("Adding \u201c" + file.stem().string() + "\u201d", machines);
    auto cancellation = progress->cancellation;
    arrival.progress = [progress](double fraction) { reportFraction(int64_t(fraction * 1e6), 1e6, progress); };
    arrival.isCancelled = [cancellation] { return cancellation->isCancelled(); };
    std::exception_ptr failure;
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::userInitiated));
    try {
        extractArchive(file, staging, acceptedNames(), arrival.progress, arrival.isCancelled);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());
    std::shared_ptr<Machine> machine;
    if (failure) {
        removeQuietly(staging);
    } else {
        try {
            machine = adoptStaged(file, staging, store, arrival);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (store.importing() == progress) store.setImporting(nullptr);
    if (failure) std::rethrow_exception(failure);
    co_return machine;
}

}  // namespace brisel::MachineTransfer
