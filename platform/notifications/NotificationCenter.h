#pragma once
// Notifications between the user's processes: our own broadcast over Unix sockets in the private
// per-user folder, so every process of the user reaches it (children that get only a few environment
// variables included) with no daemon and no bus address to find.
//
// A process that observes anything listens on one stream socket of its own in
// "<private folder>/notifications/", with a lock file (SocketLock) held while it lives. A post goes to
// every such socket and to the posting center's own observers directly. A socket whose lock is free
// belongs to a dead process and is removed by whoever finds it.
//
// A message is one frame: a 4-byte big-endian length, then a binary property list
// {"name": text, "userInfo": dictionary of text, data, Boolean and integer values}. Posting never
// blocks: each peer has its own bounded outgoing queue, written by the center's sender thread; a peer
// that takes no byte for 10 seconds loses its connection and what was queued for it. Order is kept
// per poster and observer. Both ends check that the peer is our own user before a byte moves.
#include "foundation/FoundationError.h"
#include "foundation/PropertyList.h"
#include "platform/dispatch/Queue.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brisel {

class NotificationCenter {
public:
    using UserInfo = PropertyList::Dictionary;
    struct Notification {
        std::string name;
        UserInfo userInfo;
    };
    using Handler = std::function<void(const Notification&)>;

    // A post that cannot be sent: too large, or holding a value that cannot travel.
    class Failure : public FoundationError {
    public:
        using FoundationError::FoundationError;
        ~Failure() override;
    };

    // Removes its observer when destroyed (or reset); a handler already queued then does not run.
    class Token {
    public:
        Token() = default;
        Token(Token&&) noexcept;
        Token& operator=(Token&&) noexcept;
        ~Token();
        void reset();
        explicit operator bool() const { return static_cast<bool>(m_remove); }

    private:
        friend class NotificationCenter;
        explicit Token(std::function<void()> remove) : m_remove(std::move(remove)) {}
        std::function<void()> m_remove;
    };

    // The largest post (its encoded frame): big enough for tool replies that carry library data.
    static constexpr size_t maximumPostSize = 64u << 20;
    // What may wait for one peer before it is dropped, and how long it may take no byte.
    static constexpr size_t maximumQueuedBytes = 256u << 20;
    static constexpr std::chrono::seconds stallLimit{10};

    // The user's center: "<privateFolder()>/notifications".
    static NotificationCenter& shared();

    // A center on a folder of its own (tests); the folder is made private (0700) when needed.
    explicit NotificationCenter(std::filesystem::path folder);
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Delivers at once to every observer of `name` in every process of the user. Throws Failure when
    // the post is larger than maximumPostSize or holds a value other than text, data, Boolean or
    // integer; nothing is sent then.
    void post(const std::string& name, const UserInfo& userInfo = {});

    // Calls `handler` on `queue` for every notification named `name`, until the token is released.
    [[nodiscard]] Token addObserver(std::string name, dispatch::Queue queue, Handler handler);

    const std::filesystem::path& folder() const;
    // This center's socket, once it observes something.
    std::filesystem::path socketPath() const;
    // Frames that did not decode, and peers turned away (another user), since the center was made.
    size_t droppedFrames() const;
    size_t refusedPeers() const;
    // Waits until every queued frame has been written to its peer or dropped (tests and benchmarks).
    void flush();

    // The frame of a notification, and the reading of one frame's body (after the length). Exposed
    // for the fuzz target; readFrame throws Failure on anything that is not a notification.
    static std::vector<uint8_t> encodeFrame(const std::string& name, const UserInfo& userInfo);
    static Notification readFrame(std::span<const uint8_t> body);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brisel
