#include "shared/model/MachineSnapshots.h"

#include "shared/model/MachineConfig.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/ModelCoding.h"
#include "shared/model/ModelFiles.h"
#include "shared/model/SmallFunctions.h"
#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"
#include "platform/dispatch/Queue.h"
#include "platform/files/Files.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>

namespace brisel {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view snapshotOwnerText(SnapshotOwner owner) {
    return owner == SnapshotOwner::agentInVM ? "agent-in-vm" : "outside";
}

std::optional<fs::path> MachineSnapshot::screenURL() const {
    std::error_code error;
    if (fs::exists(folder / "screen.jpg", error)) return folder / "screen.jpg";
    fs::path png = folder / "Suspended Session" / "screen.png";
    if (fs::exists(png, error)) return png;
    return std::nullopt;
}

namespace MachineSnapshots {

namespace {

std::mutex g_hookMutex;
std::function<void(std::string_view, std::string_view)> g_revertFaultHook;

void faultPoint(std::string_view step, std::string_view item) {
    std::function<void(std::string_view, std::string_view)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_revertFaultHook;
    }
    if (hook) hook(step, item);
}

json encodeInfo(const MachineSnapshot& s) {
    json info = {{"id", s.id.string()},
                 {"name", s.name},
                 {"createdAt", encodeFileDate(s.createdAt)},
                 {"hasSession", s.hasSession},
                 {"takenBy", snapshotOwnerText(s.takenBy)}};
    if (!s.agents.empty()) info["agents"] = s.agents;
    if (s.call) info["call"] = encodeAgentCall(*s.call);
    return info;
}

MachineSnapshot decodeInfo(const std::string& text, const fs::path& folder) {
    json document = parseJSON(text, "snapshot.json");
    JSONRecord o(document, "snapshot.json");
    MachineSnapshot s;
    s.id = o.uuid("id");
    s.name = o.string("name");
    s.createdAt = o.date("createdAt");
    s.hasSession = o.boolean("hasSession");
    if (auto owner = o.optionalString("takenBy")) {
        if (*owner == "outside") s.takenBy = SnapshotOwner::outside;
        else if (*owner == "agent-in-vm") s.takenBy = SnapshotOwner::agentInVM;
        else o.fail(DecodingError::Kind::corruptedData, "takenBy", "Unknown snapshot owner: " + *owner);
    }
    if (o.has("agents")) s.agents = o.strings("agents");
    if (auto call = o.optionalRecord("call")) s.call = decodeAgentCall(*call);
    s.folder = folder;
    return s;
}

void removeQuietly(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

bool existsNoFollow(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::vector<std::string> items(GuestOS guest) { return machineFiles(guest); }

}  // namespace

void setRevertFaultHook(std::function<void(std::string_view, std::string_view)> hook) {
    std::lock_guard lock(g_hookMutex);
    g_revertFaultHook = std::move(hook);
}

std::vector<std::string> machineFiles(GuestOS guest) {
    switch (guest) {
    case GuestOS::macOS:
        return {"disk.asif", "aux.img", "hardware-model.bin", "machine-identifier.bin", "tools-connected",
                "state.vzvmsave"};
    case GuestOS::windows:
        return {"disk.qcow2", "vars.fd", "tpm.state", "tools-connected", "clipboard-delivered", "Suspended Session"};
    case GuestOS::linux:
        return {"disk.asif", "efi-vars.bin", "first-start.img", "tools-connected", "Image", "root.ext4", "disk.img",
                "state.vzvmsave"};
    }
    return {};
}

std::string sessionName(GuestOS guest) { return guest == GuestOS::windows ? "Suspended Session" : "state.vzvmsave"; }

std::vector<MachineSnapshot> list(const fs::path& machineFolder) {
    std::vector<MachineSnapshot> snapshots;
    std::error_code error;
    fs::directory_iterator it(machineFolder / "Snapshots", error), end;
    for (; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        try {
            std::string text = readFileContents(it->path() / "snapshot.json", 1u << 20);
            snapshots.push_back(decodeInfo(text, it->path()));
        } catch (const std::exception&) {
            // unreadable or undecodable: not a snapshot
        }
    }
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const MachineSnapshot& a, const MachineSnapshot& b) { return a.createdAt < b.createdAt; });
    return snapshots;
}

std::vector<MachineSnapshot> find(std::string_view argument, const std::vector<MachineSnapshot>& snapshots) {
    if (auto id = UUID::parse(argument)) {
        for (const auto& s : snapshots)
            if (s.id == *id) return {s};
    }
    icu::UnicodeString wanted = icu::UnicodeString::fromUTF8(icu::StringPiece(argument.data(), int32_t(argument.size())));
    std::vector<MachineSnapshot> found;
    for (const auto& s : snapshots) {
        icu::UnicodeString name = icu::UnicodeString::fromUTF8(s.name);
        if (name.caseCompare(wanted, U_FOLD_CASE_DEFAULT) == 0) found.push_back(s);
    }
    return found;
}

void rename(const MachineSnapshot& snapshot, const std::string& name) {
    MachineSnapshot renamed = snapshot;
    renamed.name = name;
    writeFileAtomically(snapshot.folder / "snapshot.json", encodeFileJSON(encodeInfo(renamed)));
}

void deleteSnapshot(const MachineSnapshot& snapshot, bool byAgent) {
    fs::remove_all(snapshot.folder);  // throws the file system's error
    AgentJournal::appendTimeline("Snapshot \xE2\x80\x9C" + snapshot.name + "\xE2\x80\x9D deleted " +
                                     (byAgent ? "by an agent in the VM" : "from outside the VM") + ".",
                                 std::nullopt, snapshot.folder.parent_path().parent_path());
}

int64_t spaceUsed(const MachineSnapshot& snapshot) {
    std::error_code error;
    fs::recursive_directory_iterator it(snapshot.folder, error), end;
    if (error) return 0;
    uint64_t total = 0;
    for (; !error && it != end; it.increment(error)) {
        std::error_code itemError;
        if (!it->is_regular_file(itemError) || it->is_symlink(itemError) || itemError) continue;
        auto size = files::privateSize(it->path());
        if (!size) size = files::allocatedSize(it->path());
        total += size.value_or(0);
    }
    return int64_t(total);
}

MachineSnapshot take(const std::string& name, const fs::path& machineFolder, GuestOS guest,
                     const std::optional<std::vector<uint8_t>>& screen, const std::vector<std::string>& agents,
                     const std::optional<AgentCall>& call, const FillStep& fill) {
    // A revert cut off half way is undone first: the snapshot must copy one whole state.
    recoverInterruptedRevert(machineFolder);
    const fs::path snapshots = machineFolder / "Snapshots";
    fs::create_directories(snapshots);
    {
        std::error_code error;
        fs::directory_iterator it(snapshots, error), end;
        std::vector<fs::path> stale;
        for (; !error && it != end; it.increment(error)) {
            std::string entry = it->path().filename().string();
            if (!entry.empty() && entry[0] == '.' && entry != ".DS_Store") stale.push_back(it->path());
        }
        for (const auto& path : stale) removeQuietly(path);
    }
    MachineSnapshot snapshot;
    snapshot.id = UUID::random();
    snapshot.name = name;
    const fs::path hidden = snapshots / ("." + snapshot.id.string());
    fs::create_directory(hidden);  // throws; the parent exists
    try {
        fill(hidden);
        fs::copy_file(machineFolder / "config.json", hidden / "config.json");
        if (screen) {
            std::ofstream out(hidden / "screen.jpg", std::ios::binary);
            out.write(reinterpret_cast<const char*>(screen->data()), std::streamsize(screen->size()));
            out.close();
            if (!out) throw FoundationError("Could not write the snapshot's screen picture.");
        }
        snapshot.hasSession = existsNoFollow(hidden / sessionName(guest));
        if (snapshot.hasSession) snapshot.agents = agents;
        snapshot.takenBy = call ? SnapshotOwner::agentInVM : SnapshotOwner::outside;
        snapshot.call = call;
        // The file keeps milliseconds: the record returned is the one a later listing reads.
        snapshot.createdAt = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        writeFileAtomically(hidden / "snapshot.json", encodeFileJSON(encodeInfo(snapshot)));
        snapshot.folder = snapshots / snapshot.id.string();
        fs::rename(hidden, snapshot.folder);
    } catch (...) {
        removeQuietly(hidden);
        throw;
    }
    AgentJournal::appendTimeline("Snapshot \xE2\x80\x9C" + name + "\xE2\x80\x9D taken " +
                                     (call ? "by an agent in the VM" : "from outside the VM") +
                                     (snapshot.hasSession ? ", with what was running." : ", shut down."),
                                 std::nullopt, machineFolder);
    return snapshot;
}

void copyMachineFiles(const fs::path& source, const fs::path& destination, GuestOS guest, SnapshotWork* work) {
    std::vector<std::string> kept;
    for (const auto& name : items(guest))
        if (existsNoFollow(source / name)) kept.push_back(name);
    if (work && !volumeClones(source)) {
        uint64_t sum = 0;
        for (const auto& name : kept) sum += itemSize(source / name);
        std::lock_guard guard(work->lock);
        work->total += sum;
    }
    for (const auto& name : kept) {
        if (work && work->isCancelled()) throw SnapshotWork::Cancelled();
        cloneOrCopy(source / name, destination / name, work);
    }
}

std::pair<double, bool> progressOf(SnapshotWork& work) {
    uint64_t total, done, current;
    {
        std::lock_guard guard(work.lock);
        total = work.total;
        done = work.done;
        current = work.current;
    }
    if (total < 1) return {0.0, true};
    double fraction = std::floor(double(done + current) / double(total) * 100.0) / 100.0;
    return {std::min(fraction, 0.99), false};
}

bool volumeClones(const fs::path& path) { return files::volumeClones(path).value_or(true); }

SnapshotSpace spaceNeeded(const fs::path& machineFolder, const MachineConfig& config, bool running) {
    SnapshotSpace space;
    // Only a volume known to clone counts as cloning here: guessing wrong would let a snapshot start
    // that runs out of room half way.
    space.clones = files::volumeClones(machineFolder).value_or(false);
    if (!space.clones)
        for (const auto& name : items(config.guest)) space.copied += itemSize(machineFolder / name);
    if (running) space.session = config.session ? config.session->memorySize : MachineHardware(config).memorySize;
    space.needed = space.clones || config.guest == GuestOS::windows ? space.copied + space.session
                                                                    : space.copied + 2 * space.session;
    space.free = volumeSpace(machineFolder);
    space.volume = files::volumeName(machineFolder).value_or(machineFolder.filename().string());
    return space;
}

namespace {

// The revert's journal: present from the first change of the machine's files until the new
// configuration is written. It names every entry the revert may touch ("items") and those the
// machine had ("present"), so that an interrupted revert can tell the snapshot's entries it moved in
// from the machine's own without knowing the guest.
fs::path revertJournal(const fs::path& machineFolder) { return machineFolder / ".revert-in-progress"; }
fs::path asideOf(const fs::path& machineFolder, const std::string& name) {
    return machineFolder / ("." + name + ".reverted-from");
}
fs::path stagedOf(const fs::path& machineFolder, const std::string& name) {
    return machineFolder / ("." + name + ".reverting");
}

// Every name a revert of any guest may touch: a journal naming anything else is not followed.
bool isRevertItem(const std::string& name) {
    if (name == "config.json") return true;
    for (GuestOS guest : {GuestOS::macOS, GuestOS::windows, GuestOS::linux}) {
        auto names = items(guest);
        if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    }
    return false;
}

// The guest of the machine in the folder, from the configuration the revert set aside (the
// machine's own) or else the one in place; a revert never changes the guest.
std::optional<GuestOS> guestInFolder(const fs::path& machineFolder) {
    for (const fs::path& file : {asideOf(machineFolder, "config.json"), machineFolder / "config.json"}) {
        try {
            json document = parseJSON(readFileContents(file, 16u << 20), "config.json");
            JSONRecord o(document, "config.json");
            return guestOSFromText(o.optionalString("guest").value_or("macOS"));
        } catch (const std::exception&) {
            // not there or not readable: try the next
        }
    }
    return std::nullopt;
}

bool recoverLocked(const fs::path& machineFolder, std::optional<GuestOS> guest) {
    const fs::path journal = revertJournal(machineFolder);
    std::vector<std::string> names;
    bool rolledBack = false;
    if (existsNoFollow(journal)) {
        std::optional<std::vector<std::string>> original;
        try {
            json document = parseJSON(readFileContents(journal, 1 << 20), ".revert-in-progress");
            if (document.is_array()) {
                // An older journal lists only what the machine had: the guest names the rest.
                std::vector<std::string> had;
                for (const auto& name : document) had.push_back(name.get<std::string>());
                original = std::move(had);
            } else {
                JSONRecord o(document, ".revert-in-progress");
                std::vector<std::string> listed = o.strings("items"), had = o.strings("present");
                names = std::move(listed);
                original = std::move(had);
            }
        } catch (const std::exception&) {
            // unreadable: keep whatever is in place, putting back what was set aside
        }
        if (names.empty()) {
            if (!guest) guest = guestInFolder(machineFolder);
            if (guest) names = items(*guest);
            names.push_back("config.json");
        }
        std::erase_if(names, [](const std::string& name) { return !isRevertItem(name); });
        for (const auto& name : names) {
            fs::path place = machineFolder / name, aside = asideOf(machineFolder, name);
            if (existsNoFollow(aside)) {
                removeQuietly(place);
                fs::rename(aside, place);
            } else if (original && std::find(original->begin(), original->end(), name) == original->end()) {
                removeQuietly(place);  // moved in from the snapshot where the machine had nothing
            }
        }
        fs::remove(journal);
        rolledBack = true;
    }
    // Staged copies and set-aside entries of a revert that is not running (the lock is ours).
    std::error_code error;
    for (fs::directory_iterator it(machineFolder, error), end; !error && it != end; it.increment(error)) {
        std::string entry = it->path().filename().string();
        for (std::string_view suffix : {std::string_view(".reverting"), std::string_view(".reverted-from")}) {
            if (entry.size() > suffix.size() + 1 && entry[0] == '.' && entry.ends_with(suffix) &&
                isRevertItem(entry.substr(1, entry.size() - suffix.size() - 1)))
                names.push_back(entry);
        }
    }
    for (const auto& name : names)
        if (name.starts_with('.')) removeQuietly(machineFolder / name);
    sweepStaleTemporaries(machineFolder);
    return rolledBack;
}

}  // namespace

bool hasInterruptedRevert(const fs::path& machineFolder) { return existsNoFollow(revertJournal(machineFolder)); }

bool recoverInterruptedRevertLocked(const fs::path& machineFolder) { return recoverLocked(machineFolder, std::nullopt); }

bool recoverInterruptedRevert(const fs::path& machineFolder) {
    MachineConfigFile::Lock lock(machineFolder);
    return recoverLocked(machineFolder, std::nullopt);
}

bool recoverInterruptedRevert(const fs::path& machineFolder, GuestOS guest) {
    MachineConfigFile::Lock lock(machineFolder);
    return recoverLocked(machineFolder, guest);
}

void revert(const fs::path& machineFolder, const MachineSnapshot& snapshot, GuestOS guest, const RevertOrigin& origin) {
    // Held to the end: a configuration write meanwhile would be lost, and a reader that finds the
    // journal waits here instead of undoing a revert that is still running.
    MachineConfigFile::Lock lock(machineFolder);
    // A revert that was cut off (the process died) is undone first, so that this one starts from the
    // machine as it was.
    recoverLocked(machineFolder, guest);

    struct Item {
        std::string name;
        std::optional<fs::path> staged;
        bool setAside = false;
        bool swapped = false;
    };
    std::vector<Item> list;
    auto removeStaged = [&] {
        for (const auto& item : list)
            if (item.staged) removeQuietly(*item.staged);
    };

    // Staging: copies of the snapshot's files under hidden names, beside the machine's own.
    for (const auto& name : items(guest)) {
        Item item{name, std::nullopt, false, false};
        if (existsNoFollow(snapshot.folder / name)) {
            fs::path staged = stagedOf(machineFolder, name);
            removeQuietly(staged);
            try {
                faultPoint("stage", name);
                cloneOrCopy(snapshot.folder / name, staged);
            } catch (...) {
                removeQuietly(staged);
                removeStaged();
                throw;
            }
            item.staged = staged;
        }
        list.push_back(std::move(item));
    }

    MachineConfig config;
    try {
        faultPoint("read", "config.json");
        config = MachineConfig::decode(readFileContents(machineFolder / "config.json", 16u << 20));
    } catch (...) {
        removeStaged();
        throw;
    }
    std::optional<MachineConfig> kept;
    try {
        kept = MachineConfig::decode(readFileContents(snapshot.folder / "config.json", 16u << 20));
    } catch (const std::exception&) {
        // the revert goes on without the snapshot's configuration
    }

    if (!snapshot.hasSession) {
        config.session.reset();
    } else if (kept && kept->session) {
        config.session = kept->session;
    } else {
        config.session = MachineHardware(kept ? *kept : config);
    }
    if (kept) {
        config.isProvisioned = kept->isProvisioned;
        config.account = kept->account;
        config.offlineSetup = kept->offlineSetup;
        config.guestVersion = kept->guestVersion;
        config.guestHostName = kept->guestHostName;
        if (config.agentOS && kept->agentOS) {
            AgentOSSetup merged = *kept->agentOS;
            merged.internet = config.agentOS->internet;
            merged.startCommand = config.agentOS->startCommand;
            config.agentOS = merged;
        }
    }

    const fs::path configAside = asideOf(machineFolder, "config.json");
    try {
        json names = json::array(), present = json::array();
        for (const auto& item : list) {
            names.push_back(item.name);
            if (existsNoFollow(machineFolder / item.name)) present.push_back(item.name);
        }
        names.push_back("config.json");
        present.push_back("config.json");
        faultPoint("journal", ".revert-in-progress");
        writeFileAtomically(revertJournal(machineFolder), encodeFileJSON(json{{"items", names}, {"present", present}}));
    } catch (...) {
        removeStaged();
        throw;
    }
    try {
        // The machine's own entries are set aside, not removed, until the new configuration is written,
        // so that a failure, or a process that dies, can put the machine back whole.
        for (auto& item : list) {
            fs::path place = machineFolder / item.name;
            if (existsNoFollow(place)) {
                faultPoint("set aside", item.name);
                fs::rename(place, asideOf(machineFolder, item.name));
                item.setAside = true;
            }
            if (item.staged) {
                faultPoint("swap", item.name);
                fs::rename(*item.staged, place);
                item.swapped = true;
            }
        }
        faultPoint("set aside", "config.json");
        writeFileAtomically(configAside, readFileContents(machineFolder / "config.json", 16u << 20));
        faultPoint("write config", "config.json");
        // The same password handling as every configuration write: a password a snapshot kept in the
        // clear goes to the keychain, and the revert fails (and is undone) when the keychain refuses.
        MachineConfigFile::writeLocked(machineFolder, config);
        faultPoint("finish", ".revert-in-progress");
        fs::remove(revertJournal(machineFolder));  // the point of no return
    } catch (...) {
        recoverLocked(machineFolder, guest);
        throw;
    }
    for (const auto& item : list)
        if (item.setAside) removeQuietly(asideOf(machineFolder, item.name));
    removeQuietly(configAside);
    AgentJournal::recordRevert(machineFolder, snapshot, origin);
}

std::string revertDescription(const MachineSnapshot& snapshot, bool machineOn) {
    std::time_t time = std::chrono::system_clock::to_time_t(snapshot.createdAt);
    std::tm local{};
    ::localtime_r(&time, &local);
    char date[64];
    std::strftime(date, sizeof date, "%b %-d, %Y at %-I:%M %p", &local);
    std::string first;
    if (!snapshot.hasSession && !machineOn) first = "It goes back to how it was on " + std::string(date) + ", shut down.";
    else if (!snapshot.hasSession) first = "It turns off, and goes back to how it was on " + std::string(date) + ", shut down.";
    else if (machineOn) first = "It stops, and goes on from where it was on " + std::string(date) + ".";
    else first = "It goes back to where it was on " + std::string(date) + ", suspended: starting it goes on from there.";
    return joinSentences({first, "What it has now is lost, unless you take a snapshot of it first."});
}

}  // namespace MachineSnapshots

std::string snapshotDefaultName(const fs::path& machineFolder, bool plain) {
    (void)plain;  // the localized form is the English one until translations exist
    std::vector<MachineSnapshot> snapshots = MachineSnapshots::list(machineFolder);
    for (uint64_t n = 1;; ++n) {
        std::string candidate = "Snapshot " + std::to_string(n);
        if (std::none_of(snapshots.begin(), snapshots.end(),
                         [&](const MachineSnapshot& s) { return s.name == candidate; }))
            return candidate;
    }
}

}  // namespace brisel
