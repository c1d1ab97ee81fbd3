#include "machine/devices/MacClipboard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "foundation/PrivateFolder.h"
#include "machine/devices/DeviceLog.h"
#include "machine/devices/HostPasteboard.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {

namespace fs = std::filesystem;

namespace {

int64_t treeSize(const fs::path& path) {
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    if (error) return 0;
    if (fs::is_regular_file(status)) {
        auto size = fs::file_size(path, error);
        return error ? 0 : int64_t(size);
    }
    if (!fs::is_directory(status)) return 0;
    int64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file(error) && !it->is_symlink(error)) total += int64_t(it->file_size(error));
    return total;
}

// One name per path, unique within the list: "a.txt", "a 2.txt", "notes 2".
std::vector<std::string> uniqueNames(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const auto& path : paths) {
        fs::path item(path);
        std::string name = item.filename().string();
        if (name.empty()) name = item.parent_path().filename().string();
        std::string candidate = name;
        std::string base = fs::path(name).stem().string(), extension = fs::path(name).extension().string();
        for (int n = 2; taken.count(candidate); ++n) candidate = base + " " + std::to_string(n) + extension;
        taken.insert(candidate);
        names.push_back(candidate);
    }
    return names;
}

// Copies the items into `folder` under `names`, leaving symbolic links out.
std::optional<std::string> stage(const std::vector<std::string>& paths, const std::vector<std::string>& names, const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return error.message();
    for (size_t i = 0; i < paths.size(); ++i) {
        auto status = fs::symlink_status(paths[i], error);
        if (error) return paths[i] + ": " + error.message();
        if (fs::is_symlink(status)) continue;
        fs::copy(paths[i], folder / names[i], fs::copy_options::recursive | fs::copy_options::skip_symlinks, error);
        if (error) return fs::path(paths[i]).filename().string() + ": " + error.message();
    }
    return std::nullopt;
}

}  // namespace

// One connection of the guest's clipboard agent: a reader thread and the descriptor.
struct MacClipboard::Link {
    std::shared_ptr<virtualization::SocketConnection> connection;
    std::atomic<bool> isOpen{true};
    std::mutex writeLock;  // frames never interleave
    // Guest transfers being received, by folder, on the reader's thread only.
    std::map<UUID, int64_t> receivedBytes;

    void close() {
        isOpen = false;
        ::shutdown(connection->fileDescriptor(), SHUT_RDWR);
    }
};

fs::path MacClipboard::defaultFolder(const UUID& machine) { return scratchFolder() / "Transfers" / machine.string(); }

std::shared_ptr<MacClipboard> MacClipboard::make(UUID machine, bool sharesClipboard, std::shared_ptr<virtualization::SocketDevice> device,
                                                 std::shared_ptr<HostPasteboard> pasteboard, std::optional<fs::path> folder) {
    fs::path place = folder ? *folder : defaultFolder(machine);
    return std::shared_ptr<MacClipboard>(
        new MacClipboard(machine, sharesClipboard, std::move(device), std::move(pasteboard), std::move(place)));
}

MacClipboard::MacClipboard(UUID machine, bool sharesClipboard, std::shared_ptr<virtualization::SocketDevice> device,
                           std::shared_ptr<HostPasteboard> pasteboard, fs::path folder)
    : m_machine(machine), m_sharesClipboard(sharesClipboard), m_device(std::move(device)), m_pasteboard(std::move(pasteboard)),
      m_folder(std::move(folder)) {}

MacClipboard::~MacClipboard() {
    if (m_connection) m_connection->link->close();
}

fs::path MacClipboard::receivingFolder(const UUID& folder) const {
    // Never inside the shared transfers folder: the guest could have put a link there to write through.
    return m_folder.parent_path() / (m_folder.filename().string() + "-received") / folder.string();
}

void MacClipboard::listen() {
    if (m_isStopped) return;
    std::error_code error;
    fs::create_directories(m_folder.parent_path(), error);
    try {
        preparePrivateDirectory(m_folder);
    } catch (const std::exception& failure) {
        deviceLog(std::string("Clipboard: no transfers folder: ") + failure.what());
    }
    std::weak_ptr<MacClipboard> weak = weak_from_this();
    try {
        m_device->setListener(port, [weak](std::shared_ptr<virtualization::SocketConnection> connection) {
            auto self = weak.lock();
            if (!self || self->m_isStopped) return false;
            self->adopt(std::move(connection));
            return true;
        });
    } catch (const std::exception& failure) {
        deviceLog(std::string("Clipboard: can't listen for the guest: ") + failure.what());
    }
}

void MacClipboard::adopt(std::shared_ptr<virtualization::SocketConnection> connection) {
    if (m_connection) {
        auto old = m_connection->link;
        m_connection.reset();
        old->close();
        connectionEnded(old);
    }
    auto link = std::make_shared<Link>();
    link->connection = std::move(connection);
    int descriptor = link->connection->fileDescriptor();
    m_connection = Connection{UUID::random(), link, descriptor};
    m_knownChange.reset();
    std::weak_ptr<MacClipboard> weak = weak_from_this();
    std::thread([weak, link, descriptor] {
        while (link->isOpen) {
            auto message = GuestClipboard::read(descriptor);
            if (!message) break;
            if (message->op == GuestClipboard::Message::Op::folder || message->op == GuestClipboard::Message::Op::fileData) {
                auto self = weak.lock();
                std::optional<double> share;
                if (!self || !self->receive(*link, *message, share) || !share) continue;
                dispatch::main().async([weak, folder = *message->folder, share = *share] {
                    auto self = weak.lock();
                    if (self && self->m_dragFetch && self->m_dragFetch->offer == folder && self->m_dragFetch->progress)
                        self->m_dragFetch->progress(share);
                });
                continue;
            }
            dispatch::main().async([weak, link, message = std::move(*message)]() mutable {
                if (auto self = weak.lock()) self->handle(link, std::move(message));
            });
        }
        dispatch::main().async([weak, link] {
            if (auto self = weak.lock()) self->connectionEnded(link);
        });
    }).detach();
    if (onConnectionChange) onConnectionChange();
    if (m_isClipboardOn && m_isWindowKey && m_sharesClipboard) offer();
}

void MacClipboard::connectionEnded(const std::shared_ptr<Link>& link) {
    link->isOpen = false;
    bool wasCurrent = m_connection && m_connection->link == link;
    if (wasCurrent) m_connection.reset();
    if (m_connection) return;  // a newer connection took over what was pending
    auto drops = std::move(m_drops);
    m_drops.clear();
    for (auto& [folder, drop] : drops) {
        std::error_code error;
        fs::remove_all(drop.staged, error);
        if (drop.completion) drop.completion(std::string(goneText));
    }
    finishDragCheck(std::nullopt);
    finishDragFetch(std::string(goneText));
    m_concealedOffered = false;
    if (wasCurrent && onConnectionChange) onConnectionChange();
}

void MacClipboard::send(const GuestClipboard::Message& message) {
    auto link = m_connection ? m_connection->link : nullptr;
    if (!link) return;
    m_writes.async([link, message] {
        if (!link->isOpen) return;
        std::lock_guard guard(link->writeLock);
        if (!GuestClipboard::write(message, link->connection->fileDescriptor())) link->close();
    });
}

// The clipboard.

void MacClipboard::setClipboardOn(bool on) {
    if (on == m_isClipboardOn) return;
    m_isClipboardOn = on;
    if (!on) return withdrawConcealed();
    if (m_isWindowKey && m_sharesClipboard) offerIfChanged();
}

void MacClipboard::checkPasteboard(bool isWindowKey) {
    bool changed = isWindowKey != m_isWindowKey;
    m_isWindowKey = isWindowKey;
    if (!m_isClipboardOn || !changed || !m_pasteboard) return;
    if (!isWindowKey) {
        // What was concealed goes no further than while the window was key.
        withdrawConcealed();
        m_requestedChange = m_pasteboard->changeCount();
        send(GuestClipboard::Message::simple(GuestClipboard::Message::Op::request));
        return;
    }
    if (m_sharesClipboard && m_connection) offerIfChanged();
}

void MacClipboard::offerIfChanged() {
    if (!m_connection || !m_pasteboard || m_isStopped) return;
    int64_t change = m_pasteboard->changeCount();
    if (m_knownChange == change) return;
    m_knownChange = change;
    std::weak_ptr<MacClipboard> weak = weak_from_this();
    dispatch::main().async([weak] {
        if (auto self = weak.lock()) self->offer();
    });
}

void MacClipboard::offer() {
    if (!m_connection || !m_pasteboard || m_isStopped) return;
    m_knownChange = m_pasteboard->changeCount();
    auto files = m_pasteboard->filePaths();
    if (!files.empty()) return offerFiles(std::move(files));
    auto items = m_pasteboard->items();
    size_t total = 0;
    for (const auto& item : items)
        for (const auto& [type, data] : item) total += type.size() + data.size();
    if (items.empty() || total > GuestClipboard::maximumClipboardData) return;
    m_concealedOffered = m_pasteboard->holdsConcealed();
    send(GuestClipboard::Message::clipboard(std::move(items)));
}

void MacClipboard::offerFiles(std::vector<std::string> paths) {
    int64_t total = 0;
    for (const auto& path : paths) total += treeSize(path);
    if (total > largestCopy) {
        deviceLog("Clipboard: files of " + std::to_string(total) + " bytes are too big for the guest's clipboard");
        return;
    }
    stageFiles(paths, [](MacClipboard& self, const UUID& folder, const std::vector<std::string>& names,
                         const std::optional<std::string>& failure) {
        if (failure) return deviceLog("Clipboard: the files couldn't be offered to the guest: " + *failure);
        self.send(GuestClipboard::Message::files(folder, names));
    });
}

UUID MacClipboard::stageFiles(const std::vector<std::string>& paths, Staged then) {
    UUID folder = UUID::random();
    auto names = uniqueNames(paths);
    fs::path staged = m_folder / folder.string();
    std::weak_ptr<MacClipboard> weak = weak_from_this();
    dispatch::global(dispatch::QoS::userInitiated).async([weak, paths, names, staged, folder, then = std::move(then)] {
        auto failure = stage(paths, names, staged);
        dispatch::main().async([weak, failure, names, folder, then] {
            if (auto self = weak.lock()) then(*self, folder, names, failure);
        });
    });
    return folder;
}

void MacClipboard::withdrawConcealed() {
    if (!m_concealedOffered) return;
    m_concealedOffered = false;
    send(GuestClipboard::Message::clipboard({}));
}

// Guest messages.

void MacClipboard::handle(const std::shared_ptr<Link>& link, GuestClipboard::Message message) {
    if (!m_connection || m_connection->link != link || m_isStopped) return;
    using Op = GuestClipboard::Message::Op;
    switch (message.op) {
    case Op::clipboard:
        if (!m_isClipboardOn || !m_pasteboard) return;
        // Only when the host asked and its own clipboard hasn't changed since.
        if (m_requestedChange && *m_requestedChange != m_pasteboard->changeCount()) return;
        m_pasteboard->setItems(std::move(message.items));
        m_knownChange = m_pasteboard->changeCount();
        m_concealedOffered = false;
        if (onGuestCopy) onGuestCopy();
        return;
    case Op::files: {
        if (!message.folder) return;
        if (m_dragFetch && m_dragFetch->offer == *message.folder) {
            if (message.names.empty()) return finishDragFetch(std::string("The guest couldn't send the dragged files."));
            return finishDragFetch(std::nullopt);
        }
        if (!m_isClipboardOn || !m_pasteboard) return;
        std::vector<std::string> paths;
        fs::path received = receivingFolder(*message.folder);
        for (const auto& name : message.names) {
            std::error_code error;
            if (fs::exists(fs::symlink_status(received / name, error))) paths.push_back((received / name).string());
        }
        m_pasteboard->setFiles(paths);
        m_knownChange = m_pasteboard->changeCount();
        if (onGuestCopy) onGuestCopy();
        return;
    }
    case Op::progress: {
        auto found = message.folder ? m_drops.find(*message.folder) : m_drops.end();
        if (found != m_drops.end() && found->second.progress) found->second.progress(std::clamp(message.fraction, 0.0, 1.0));
        return;
    }
    case Op::done: {
        auto found = message.folder ? m_drops.find(*message.folder) : m_drops.end();
        if (found == m_drops.end()) return;
        Drop drop = std::move(found->second);
        m_drops.erase(found);
        std::error_code error;
        fs::remove_all(drop.staged, error);
        if (drop.completion) drop.completion(message.problem);
        return;
    }
    case Op::dragOffer: {
        // An offer without items is the guest's "nothing is dragged".
        if (!message.folder || message.names.empty() || message.folders.size() != message.names.size() || message.bytes < 0)
            return finishDragCheck(std::nullopt);
        DragOutOffer offer{message.folder->string(), uint64_t(message.bytes), {}};
        for (size_t i = 0; i < message.names.size(); ++i) offer.items.push_back({message.names[i], bool(message.folders[i])});
        return finishDragCheck(std::move(offer));
    }
    default:
        return;  // what only the host sends
    }
}

bool MacClipboard::receive(Link& link, const GuestClipboard::Message& message, std::optional<double>& dragShare) {
    if (!message.folder) return false;
    fs::path root = receivingFolder(*message.folder);
    bool isDragged = false;
    if (auto dragged = draggedFolder(); dragged && dragged->folder == *message.folder) {
        root = dragged->destination;
        isDragged = true;
    }
    fs::path target = root / message.path;  // the decoder allows only plain relative paths
    std::error_code error;
    if (message.op == GuestClipboard::Message::Op::folder) {
        fs::create_directories(target, error);
        return !error;
    }
    // Nothing of one transfer grows past what a copy may hold: the guest fills no disk.
    // A guest that opens transfer after transfer without ending them gets no more.
    if (!link.receivedBytes.count(*message.folder) && link.receivedBytes.size() >= 1024) return false;
    int64_t& received = link.receivedBytes[*message.folder];
    int64_t size = int64_t(message.data.size());
    if (message.offset < 0 || message.offset > largestCopy || size > largestCopy - message.offset || size > largestCopy - received) {
        if (received <= largestCopy) deviceLog("Clipboard: the guest sent more than a copy may hold; the rest is dropped");
        received = largestCopy + 1;
        return false;
    }
    received += int64_t(message.data.size());
    fs::create_directories(target.parent_path(), error);
    if (error) return false;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (message.offset == 0 ? O_TRUNC : 0), 0644);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < message.data.size()) {
        ssize_t n = ::pwrite(fd, message.data.data() + written, message.data.size() - written, off_t(message.offset + int64_t(written)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    ::close(fd);
    if (written != message.data.size()) return false;
    if (isDragged && written > 0) {
        std::lock_guard guard(m_draggedLock);
        if (m_draggedFolder && m_draggedFolder->folder == *message.folder) {
            m_draggedFolder->received += int64_t(written);
            int64_t total = std::max<int64_t>(m_draggedFolder->total, 1);
            dragShare = std::min(1.0, double(m_draggedFolder->received) / double(total));
        }
    }
    return true;
}

// Drops into the guest.

void MacClipboard::drop(const std::vector<std::string>& paths, Progress progress, Completion completion) {
    if (!m_connection || m_isStopped) {
        if (completion) completion(std::string(notConnectedText));
        return;
    }
    int64_t total = 0;
    for (const auto& path : paths) total += treeSize(path);
    if (total > largestCopy) {
        if (completion) completion(std::string(tooBigText));
        return;
    }
    UUID folder = stageFiles(paths, [](MacClipboard& self, const UUID& folder, const std::vector<std::string>& names,
                                       const std::optional<std::string>& failure) {
        auto found = self.m_drops.find(folder);
        if (found == self.m_drops.end()) return;  // cancelled meanwhile
        if (!failure) return self.send(GuestClipboard::Message::drop(folder, names));
        Drop drop = std::move(found->second);
        self.m_drops.erase(found);
        std::error_code error;
        fs::remove_all(drop.staged, error);
        if (drop.completion) drop.completion(failure);
    });
    m_drops[folder] = Drop{std::move(progress), std::move(completion), m_folder / folder.string()};
}

// Drags out of the guest.

std::optional<MacClipboard::DraggedFolder> MacClipboard::draggedFolder() const {
    std::lock_guard guard(m_draggedLock);
    return m_draggedFolder;
}

void MacClipboard::dragCheck(std::function<void(std::optional<DragOutOffer>)> completion) {
    finishDragCheck(std::nullopt);
    if (!m_connection || m_isStopped) return completion(std::nullopt);
    m_dragCheck = std::move(completion);
    uint64_t generation = ++m_dragGeneration;
    send(GuestClipboard::Message::simple(GuestClipboard::Message::Op::dragCheck));
    std::weak_ptr<MacClipboard> weak = weak_from_this();
    dispatch::main().asyncAfter(dragCheckWait, [weak, generation] {
        auto self = weak.lock();
        if (self && self->m_dragGeneration == generation) self->finishDragCheck(std::nullopt);
    });
}

void MacClipboard::finishDragCheck(std::optional<DragOutOffer> offer) {
    if (!m_dragCheck) return;
    auto completion = std::move(m_dragCheck);
    m_dragCheck = nullptr;
    ++m_dragGeneration;
    completion(std::move(offer));
}

void MacClipboard::fetchDrag(const DragOutOffer& dragged, fs::path destination, Progress progress, Completion completion) {
    finishDragFetch(std::string(cancelledText));
    if (!m_connection || m_isStopped) {
        if (completion) completion(std::string(notConnectedText));
        return;
    }
    auto offer = UUID::parse(dragged.id);
    if (!offer) {
        if (completion) completion(std::string(cancelledText));
        return;
    }
    int64_t total = int64_t(std::min<uint64_t>(dragged.bytes, uint64_t(largestCopy)));
    {
        std::lock_guard guard(m_draggedLock);
        m_draggedFolder = DraggedFolder{*offer, destination, total, 0};
    }
    m_dragFetch = DragFetch{*offer, std::move(destination), std::move(progress), std::move(completion)};
    send(GuestClipboard::Message::dragFetch(*offer));
}

void MacClipboard::finishDragFetch(std::optional<std::string> failure) {
    {
        std::lock_guard guard(m_draggedLock);
        m_draggedFolder.reset();
    }
    if (!m_dragFetch) return;
    auto fetch = std::move(*m_dragFetch);
    m_dragFetch.reset();
    if (fetch.completion) fetch.completion(std::move(failure));
}

void MacClipboard::endDrag() { send(GuestClipboard::Message::simple(GuestClipboard::Message::Op::dragEnd)); }

void MacClipboard::cancelDrag() {
    finishDragCheck(std::nullopt);
    if (m_dragFetch) send(GuestClipboard::Message::cancel(m_dragFetch->offer));
    finishDragFetch(std::string(cancelledText));
}

void MacClipboard::stop() {
    if (m_isStopped) return;
    withdrawConcealed();
    cancelDrag();
    for (auto& [folder, drop] : m_drops) send(GuestClipboard::Message::cancel(folder));
    m_isStopped = true;
    m_device->removeListener(port);
    auto drops = std::move(m_drops);
    m_drops.clear();
    for (auto& [folder, drop] : drops)
        if (drop.completion) drop.completion(std::string(cancelledText));
    if (m_connection) {
        auto link = m_connection->link;
        // Whatever was queued for the guest goes first.
        m_writes.async([link] { link->close(); });
        m_connection.reset();
    }
    // The temporary folders: what was staged for the guest and what came from it.
    std::error_code error;
    fs::remove_all(m_folder, error);
    fs::remove_all(m_folder.parent_path() / (m_folder.filename().string() + "-received"), error);
    onConnectionChange = nullptr;
    onGuestCopy = nullptr;
}

}  // namespace brisel
