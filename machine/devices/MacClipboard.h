#pragma once
// A macOS guest's clipboard and file-copy link: the guest tools' clipboard agent connects to host port
// 51783 and the two sides exchange GuestClipboard messages. The host decides when contents travel: it
// sends its clipboard when the machine's window becomes key with something new on it, and asks for
// the guest's when the window stops being key. Files travel through the transfers folder, which the
// machine shares with the guest as ".brisel-transfers" (host to guest), and as file messages (guest
// to host). Main queue only, except where a member says otherwise.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/UUID.h"
#include "machine/devices/GuestClipboard.h"
#include "machine/devices/HostPasteboard.h"
#include "platform/dispatch/Queue.h"
#include "shared/views/DragOutOffer.h"

namespace virtualization {
class SocketDevice;
class SocketConnection;
}  // namespace virtualization

namespace brisel {

class MacClipboard : public std::enable_shared_from_this<MacClipboard> {
public:
    static constexpr uint32_t port = 51783;
    static constexpr const char* sharedName = ".brisel-transfers";
    static constexpr int64_t largestCopy = int64_t(2147483648);
    static constexpr dispatch::Duration dragCheckWait = std::chrono::seconds(3);
    static constexpr const char* cancelledText = "The copy was cancelled.";
    static constexpr const char* goneText = "The guest's clipboard link ended before the files arrived.";
    static constexpr const char* tooBigText = "These files are larger than 2 GB in all; a shared folder suits them better.";
    static constexpr const char* notConnectedText = "Brisel Tools aren't connected in the guest.";

    struct Link;
    // The live guest connection.
    struct Connection {
        UUID id;
        std::shared_ptr<Link> link;
        int descriptor = -1;
    };
    // A fetch of the files the guest offered for a drag.
    struct DragFetch {
        UUID offer;
        std::filesystem::path destination;
        std::function<void(double)> progress;
        std::function<void(std::optional<std::string> failure)> completion;
    };
    struct DraggedFolder {
        UUID folder;
        std::filesystem::path destination;
        int64_t total = 0;     // the offer's bytes
        int64_t received = 0;  // written so far
    };
    using Progress = std::function<void(double)>;
    using Completion = std::function<void(std::optional<std::string> failure)>;

    // "<scratch>/Transfers/<machine>", private to the user.
    static std::filesystem::path defaultFolder(const UUID& machine);

    static std::shared_ptr<MacClipboard> make(UUID machine, bool sharesClipboard, std::shared_ptr<virtualization::SocketDevice> device,
                                              std::shared_ptr<HostPasteboard> pasteboard,
                                              std::optional<std::filesystem::path> folder = std::nullopt);
    ~MacClipboard();

    // Registers the listener on the socket device; a new connection replaces the old one.
    void listen();
    const std::filesystem::path& folder() const { return m_folder; }
    const std::optional<Connection>& connection() const { return m_connection; }
    const dispatch::Queue& writes() const { return m_writes; }
    bool isClipboardOn() const { return m_isClipboardOn; }
    void setClipboardOn(bool on);
    bool isWindowKey() const { return m_isWindowKey; }
    bool sharesClipboard() const { return m_sharesClipboard; }
    // The copies into the guest in flight, by their folder names.
    size_t dropsInFlight() const { return m_drops.size(); }
    const std::optional<DragFetch>& dragFetch() const { return m_dragFetch; }
    std::optional<DraggedFolder> draggedFolder() const;

    std::function<void()> onConnectionChange;
    // The guest's clipboard arrived on the host's.
    std::function<void()> onGuestCopy;

    void checkPasteboard(bool isWindowKey);
    void offerIfChanged();
    void withdrawConcealed();
    // Copies files into the guest: its tools place them on the guest's desktop.
    void drop(const std::vector<std::string>& paths, Progress progress, Completion completion);
    void sendFiles(const std::vector<std::string>& paths, Progress progress, Completion completion) {
        drop(paths, std::move(progress), std::move(completion));
    }
    // Writes the message on the `writes` queue; nothing without a connection.
    void send(const GuestClipboard::Message& message);
    // Asks the guest what is being dragged: its drag offer, or none (nothing dragged, or no answer
    // within 3 seconds).
    void dragCheck(std::function<void(std::optional<DragOutOffer>)> completion);
    // Fetches the offered files into `destination`.
    void fetchDrag(const DragOutOffer& offer, std::filesystem::path destination, Progress progress, Completion completion);
    void endDrag();
    void cancelDrag();
    void stop();

private:
    struct Drop {
        Progress progress;
        Completion completion;
        std::filesystem::path staged;
    };
    MacClipboard(UUID machine, bool sharesClipboard, std::shared_ptr<virtualization::SocketDevice> device,
                 std::shared_ptr<HostPasteboard> pasteboard, std::filesystem::path folder);
    void adopt(std::shared_ptr<virtualization::SocketConnection> connection);
    void connectionEnded(const std::shared_ptr<Link>& link);
    void handle(const std::shared_ptr<Link>& link, GuestClipboard::Message message);
    void offer();
    void offerFiles(std::vector<std::string> paths);
    // Copies the items into a new folder of the transfers folder off the main queue, then calls `then`
    // on the main queue (not after the clipboard is gone); answers the folder's name.
    using Staged = std::function<void(MacClipboard&, const UUID& folder, const std::vector<std::string>& names,
                                      const std::optional<std::string>& failure)>;
    UUID stageFiles(const std::vector<std::string>& paths, Staged then);
    void finishDragCheck(std::optional<DragOutOffer> offer);
    void finishDragFetch(std::optional<std::string> failure);
    // On the reader's thread: writes a file message of a guest transfer; false when it can't. For the
    // dragged folder, answers the share of the offer received so far.
    bool receive(Link& link, const GuestClipboard::Message& message, std::optional<double>& dragShare);
    std::filesystem::path receivingFolder(const UUID& folder) const;

    UUID m_machine;
    bool m_sharesClipboard;
    std::shared_ptr<virtualization::SocketDevice> m_device;
    std::shared_ptr<HostPasteboard> m_pasteboard;
    std::filesystem::path m_folder;
    dispatch::Queue m_writes{"Brisel clipboard writes"};
    std::optional<Connection> m_connection;
    bool m_isClipboardOn = false;
    bool m_isWindowKey = false;
    bool m_isStopped = false;
    std::optional<int64_t> m_knownChange;
    std::optional<int64_t> m_requestedChange;
    bool m_concealedOffered = false;
    std::map<UUID, Drop> m_drops;
    std::optional<DragFetch> m_dragFetch;
    mutable std::mutex m_draggedLock;
    std::optional<DraggedFolder> m_draggedFolder;
    std::function<void(std::optional<DragOutOffer>)> m_dragCheck;
    uint64_t m_dragGeneration = 0;
};

}  // namespace brisel
