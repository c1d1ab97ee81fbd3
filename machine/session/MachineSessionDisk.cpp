// The disk limit of a running machine and the per-machine copies folder.
#include "machine/session/MachineSession.h"

#include "machine/session/MachineOperation.h"

#include "foundation/PrivateFolder.h"
#include "machine/session/DiskWatch.h"
#include "machine/session/VMControlServer.h"
#include "platform/files/Files.h"
#include "platform/virtualization/VirtualMachine.h"
#include "shared/model/ByteCountText.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace brisel {

namespace fs = std::filesystem;
using virtualization::MachineError;
using virtualization::VirtualMachine;

std::string MachineSession::diskLimitText() const {
    return "This VM reached its disk limit of " + fileByteCountText(uint64_t(m_config.diskLimit)) +
           ". Raise the limit in Settings to continue.";
}

void MachineSession::startDiskWatch() {
    std::weak_ptr<MachineSession> weak = weak_from_this();
    m_diskWatch->start(
        m_folder / m_config.diskFileName(), diskUsage,
        [weak] {
            auto strong = weak.lock();
            return strong ? strong->effectiveDiskLimit() : std::numeric_limits<int64_t>::max();
        },
        [weak](int64_t size) {
            if (auto strong = weak.lock()) strong->diskUsageChanged(size);
        });
}

void MachineSession::diskUsageChanged(int64_t size) {
    diskUsage = size;
    if (size < m_config.diskLimit)
        sendReport();
    else
        checkDiskLimit();
}

void MachineSession::checkDiskLimit() {
    std::string text = diskLimitText();
    if (diskUsage < m_config.diskLimit) {
        if (isOverDiskLimit) {
            isOverDiskLimit = false;
            setLastError(std::nullopt);
            sendReport();
        }
        return;
    }
    isOverDiskLimit = true;
    setLastError(text);
    sendReport();
    auto machine = m_virtualMachine;
    if (machine && m_status == MachineStatus::running && machine->state() == VirtualMachine::State::running &&
        !isPausingForDiskLimit && diskUsage >= effectiveDiskLimit()) {
        isPausingForDiskLimit = true;
        dispatch::spawn(dispatch::main(), pauseForDiskLimit(machine, text));
    }
}

dispatch::Task<void> MachineSession::pauseForDiskLimit(std::shared_ptr<VirtualMachine> machine, std::string text) {
    auto self = shared_from_this();
    if (controlServer) controlServer->cancelRunningCalls();
    // Awaiters are made in statements of their own (GCC 12 and temporaries around co_await).
    auto pausing = machineOperation([machine](VirtualMachine::Completion done) { machine->pause(std::move(done)); });
    std::optional<MachineError> error = co_await pausing;
    if (!error && diskUsage < effectiveDiskLimit()) {
        // The limit was raised meanwhile: the machine goes on as if nothing happened.
        auto resuming = machineOperation([machine](VirtualMachine::Completion done) { machine->resume(std::move(done)); });
        error = co_await resuming;
        if (!error) {
            sendTime();
            isPausingForDiskLimit = false;
            co_return;
        }
    }
    if (error) {
        if (machine->state() != VirtualMachine::State::paused) setLastError(error->message);
        sendReport();
    } else {
        setStatus(MachineStatus::paused);
        if (window && showAlert) showAlert("\u201C" + m_config.name + "\u201D reached its disk limit", text);
    }
    isPausingForDiskLimit = false;
}

void MachineSession::allowDiskGrowthWhileEnding() {
    diskUsage = int64_t(files::allocatedSize(m_folder / m_config.diskFileName()).value_or(0));
    if (!m_virtualMachine || diskUsage < m_config.diskLimit) return;
    int64_t previous = endsPastDiskLimit ? diskLimitWhileEnding : 0;
    diskLimitWhileEnding = std::max(previous, diskUsage + growthWhileEnding);
    endsPastDiskLimit = true;
    int64_t ending = ++diskLimitEndings;
    std::weak_ptr<MachineSession> weak = weak_from_this();
    dispatch::main().asyncAfter(endingGrace, [weak, ending] {
        auto strong = weak.lock();
        if (!strong || !strong->m_virtualMachine || !strong->endsPastDiskLimit || strong->diskLimitEndings != ending)
            return;
        strong->endsPastDiskLimit = false;
        strong->diskUsage =
            int64_t(files::allocatedSize(strong->m_folder / strong->m_config.diskFileName()).value_or(0));
        strong->checkDiskLimit();
    });
}

fs::path MachineSession::copiesTemporaryFolder(const UUID& id) {
    std::string text = id.string();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Copies can be large: they go to the user's private scratch folder on disk, not to the RAM disk.
    return scratchFolder() / "brisel-copies" / text;
}

void MachineSession::prepareCopiesFolder(const UUID& id) {
    fs::path folder = copiesTemporaryFolder(id);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder, ignored);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

void MachineSession::removeCopiesFolder(const UUID& id) {
    std::error_code ignored;
    fs::remove_all(copiesTemporaryFolder(id), ignored);
}

}  // namespace brisel
