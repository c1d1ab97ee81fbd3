#include "platform/notifications/NotificationCenter.h"

#include "foundation/PrivateFolder.h"
#include "foundation/SocketLock.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace brisel {

using namespace std::chrono_literals;

NotificationCenter::Failure::~Failure() = default;

NotificationCenter::Token::Token(Token&& other) noexcept : m_remove(std::move(other.m_remove)) {
    other.m_remove = nullptr;
}

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        reset();
        m_remove = std::move(other.m_remove);
        other.m_remove = nullptr;
    }
    return *this;
}

NotificationCenter::Token::~Token() {
    reset();
}

void NotificationCenter::Token::reset() {
    if (auto remove = std::move(m_remove)) {
        m_remove = nullptr;
        remove();
    }
}

namespace {

constexpr size_t headerSize = 4;
constexpr int socketBuffer = 1 << 20;

void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool sameUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::getuid();
}

void wake(int eventFd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(eventFd, &one, sizeof one);
}

void drainWake(int eventFd) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t got = ::read(eventFd, &value, sizeof value);
}

bool fillAddress(sockaddr_un& address, const std::filesystem::path& path) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

std::string randomTag() {
    std::random_device device;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(device()));
    return text;
}

void checkTravels(const std::string& key, const PropertyList& value) {
    switch (value.kind()) {
    case PropertyList::Kind::string:
    case PropertyList::Kind::data:
    case PropertyList::Kind::boolean:
    case PropertyList::Kind::integer: return;
    default:
        throw NotificationCenter::Failure("The notification value " + curlyQuoted(key) + " is a " +
                                          std::string(kindName(value.kind())) +
                                          "; only text, data, Booleans and integers can be posted.");
    }
}

}  // namespace

struct NotificationCenter::Impl {
    struct Observer {
        uint64_t id;
        std::string name;
        dispatch::Queue queue;
        std::shared_ptr<Handler> handler;
        std::shared_ptr<std::atomic<bool>> alive;
    };
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;
    struct Peer {
        int fd = -1;
        bool connected = false;
        std::deque<Frame> frames;
        size_t offset = 0;
        size_t queued = 0;
        dispatch::Time lastProgress{};
        dispatch::Time nextConnect{};
        bool loggedStall = false;
    };
    struct Connection {
        int fd = -1;
        std::vector<uint8_t> buffer;
    };

    std::filesystem::path folder;
    mutable std::mutex mutex;
    std::condition_variable drained;
    std::vector<Observer> observers;
    uint64_t nextObserver = 1;
    std::map<std::string, Peer> peers;

    std::filesystem::path socketPath;
    int listenFd = -1;
    int lockFd = -1;
    int senderWake = -1;
    int listenerWake = -1;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> dropped{0};
    std::atomic<size_t> refused{0};
    std::unique_ptr<dispatch::Thread> sender;
    std::unique_ptr<dispatch::Thread> listener;

    explicit Impl(std::filesystem::path folder) : folder(std::move(folder)) {
        senderWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        listenerWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (senderWake < 0 || listenerWake < 0) throw FoundationError::system("make a wake-up descriptor", errno);
    }

    ~Impl() {
        stopping = true;
        wake(senderWake);
        wake(listenerWake);
        if (sender) sender->join();
        if (listener) listener->join();
        for (auto& [path, peer] : peers) closeQuietly(peer.fd);
        if (listenFd >= 0) {
            ::unlink(socketPath.c_str());
            closeQuietly(listenFd);
        }
        if (lockFd >= 0) {
            ::unlink(SocketLock::pathFor(socketPath).c_str());
            closeQuietly(lockFd);
        }
        closeQuietly(senderWake);
        closeQuietly(listenerWake);
    }

    // ---- observing ----

    // Called with the mutex held.
    void startListening() {
        if (listenFd >= 0) return;
        preparePrivateDirectory(folder);
        const std::filesystem::path path = folder / (std::to_string(::getpid()) + "-" + randomTag() + ".sock");
        int lock = SocketLock::acquire(SocketLock::pathFor(path));
        // Bound under another name and renamed once it listens, so that a poster never finds a
        // socket that refuses it for a moment.
        const std::filesystem::path building = path.string() + ".new";
        sockaddr_un address{};
        if (!fillAddress(address, building)) {
            ::close(lock);
            throw FoundationError("The notification folder " + curlyQuoted(folder.string()) +
                                  " is too deep for a Unix socket.", ENAMETOOLONG);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        auto giveUp = [&](const char* what, int error) {
            if (fd >= 0) ::close(fd);
            ::unlink(building.c_str());
            ::unlink(SocketLock::pathFor(path).c_str());
            ::close(lock);
            throw FoundationError::system(what, path, error);
        };
        if (fd < 0) giveUp("create the notification socket", errno);
        ::unlink(building.c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) giveUp("bind", errno);
        if (::chmod(building.c_str(), 0600) != 0) giveUp("make private", errno);
        if (::listen(fd, 128) != 0) giveUp("listen on", errno);
        if (::rename(building.c_str(), path.c_str()) != 0) giveUp("publish", errno);
        listenFd = fd;
        lockFd = lock;
        socketPath = path;
        listener = std::make_unique<dispatch::Thread>(dispatch::Thread::Options{"notify-listen"}, [this] { listen(); });
    }

    void deliver(const Notification& notification) {
        std::vector<Observer> matching;
        {
            std::lock_guard lock(mutex);
            for (const Observer& observer : observers)
                if (observer.name == notification.name) matching.push_back(observer);
        }
        if (matching.empty()) return;
        auto shared = std::make_shared<const Notification>(notification);
        for (const Observer& observer : matching) {
            observer.queue.async([alive = observer.alive, handler = observer.handler, shared] {
                if (alive->load()) (*handler)(*shared);
            });
        }
    }

    // Reads whole frames from the front of the buffer; false when the connection must close.
    bool readFrames(Connection& connection) {
        size_t used = 0;
        auto& buffer = connection.buffer;
        bool keep = true;
        while (buffer.size() - used >= headerSize) {
            const uint8_t* p = buffer.data() + used;
            const uint32_t length = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            if (length > maximumPostSize) {
                ++dropped;  // a length no poster sends: nothing after it can be trusted
                keep = false;
                break;
            }
            if (buffer.size() - used - headerSize < length) break;
            try {
                deliver(readFrame({p + headerSize, length}));
            } catch (const std::exception&) {
                ++dropped;
            }
            used += headerSize + length;
        }
        buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(used));
        return keep;
    }

    void listen() {
        std::vector<Connection> connections;
        std::vector<uint8_t> chunk(256u << 10);
        while (!stopping) {
            std::vector<pollfd> entries{{listenerWake, POLLIN, 0}, {listenFd, POLLIN, 0}};
            for (const Connection& connection : connections) entries.push_back({connection.fd, POLLIN, 0});
            if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) break;
            if (entries[0].revents) drainWake(listenerWake);
            if (stopping) break;
            // Only the connections this poll watched have events; those accepted below wait
            // for the next round.
            const size_t polled = connections.size();
            if (entries[1].revents & POLLIN) {
                for (;;) {
                    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) break;
                    if (!sameUser(fd)) {
                        ::close(fd);  // closed unread
                        ++refused;
                        continue;
                    }
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
                    connections.push_back({fd, {}});
                }
            }
            for (size_t i = 0; i < polled; ++i) {
                const short events = entries[i + 2].revents;
                if (!events) continue;
                Connection& connection = connections[i];
                bool keep = true;
                for (;;) {
                    ssize_t got = ::recv(connection.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                    if (got > 0) {
                        connection.buffer.insert(connection.buffer.end(), chunk.begin(), chunk.begin() + got);
                        if (!readFrames(connection)) {
                            keep = false;
                            break;
                        }
                        continue;
                    }
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    keep = false;  // end of stream or an error
                    break;
                }
                if (!keep) closeQuietly(connection.fd);
            }
            std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
        }
        for (Connection& connection : connections) closeQuietly(connection.fd);
    }

    // ---- posting ----

    std::vector<std::string> liveSocketNames() const {
        std::vector<std::string> paths;
        DIR* directory = ::opendir(folder.c_str());
        if (!directory) return paths;
        while (dirent* entry = ::readdir(directory)) {
            std::string_view name = entry->d_name;
            if (!name.ends_with(".sock")) continue;
            std::string path = (folder / std::string(name)).string();
            if (path == socketPath.string()) continue;
            paths.push_back(std::move(path));
        }
        ::closedir(directory);
        return paths;
    }

    // Called with the mutex held.
    void dropPeer(std::map<std::string, Peer>::iterator peer, bool checkLock) {
        closeQuietly(peer->second.fd);
        if (checkLock) removeIfDead(peer->first);
        peers.erase(peer);
    }

    static void removeIfDead(const std::string& path) {
        const auto lock = SocketLock::pathFor(path);
        if (SocketLock::isHeld(lock)) return;
        ::unlink(path.c_str());
        ::unlink(lock.c_str());
    }

    void enqueue(const Frame& frame) {
        const std::vector<std::string> paths = liveSocketNames();
        std::lock_guard lock(mutex);
        const std::set<std::string> present(paths.begin(), paths.end());
        for (auto it = peers.begin(); it != peers.end();) {
            auto next = std::next(it);
            if (!present.contains(it->first)) dropPeer(it, false);  // its owner removed it
            it = next;
        }
        const auto now = dispatch::now();
        for (const std::string& path : paths) {
            auto [it, added] = peers.try_emplace(path);
            Peer& peer = it->second;
            if (peer.queued + frame->size() > maximumQueuedBytes) {
                std::fprintf(stderr, "Notifications: %s has %zu bytes waiting and reads none; dropped its connection\n",
                             path.c_str(), peer.queued);
                dropPeer(it, false);
                continue;
            }
            if (peer.frames.empty()) peer.lastProgress = now;
            peer.frames.push_back(frame);
            peer.queued += frame->size();
        }
        if (!sender)
            sender = std::make_unique<dispatch::Thread>(dispatch::Thread::Options{"notify-send"}, [this] { send(); });
        wake(senderWake);
    }

    // Called with the mutex held. Answers whether the peer can be written to now.
    bool connect(std::map<std::string, Peer>::iterator it, dispatch::Time now, bool& retrySoon) {
        Peer& peer = it->second;
        if (peer.connected) return true;
        if (now < peer.nextConnect) {
            retrySoon = true;
            return false;
        }
        sockaddr_un address{};
        if (!fillAddress(address, it->first)) {
            dropPeer(it, false);
            return false;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            int error = errno;
            ::close(fd);
            if (error == EAGAIN || error == EINTR) {
                // Its backlog is full: it reads slowly. Try again soon; the stall rule bounds this.
                peer.nextConnect = now + 5ms;
                retrySoon = true;
                return false;
            }
            dropPeer(it, true);  // refused: a dead observer's socket is removed with its lock
            return false;
        }
        if (!sameUser(fd)) {
            ::close(fd);  // not a byte for another user
            ++refused;
            dropPeer(it, false);
            return false;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
        peer.fd = fd;
        peer.connected = true;
        return true;
    }

    // Called with the mutex held: writes what the socket takes now. False when the peer is gone.
    bool write(Peer& peer, dispatch::Time now) {
        while (!peer.frames.empty()) {
            const auto& frame = *peer.frames.front();
            ssize_t sent = ::send(peer.fd, frame.data() + peer.offset, frame.size() - peer.offset,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                return false;
            }
            peer.lastProgress = now;
            peer.offset += size_t(sent);
            if (peer.offset == frame.size()) {
                peer.queued -= frame.size();
                peer.frames.pop_front();
                peer.offset = 0;
            }
        }
        return true;
    }

    void send() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            const auto now = dispatch::now();
            bool retrySoon = false;
            std::vector<pollfd> entries{{senderWake, POLLIN, 0}};
            for (auto it = peers.begin(); it != peers.end();) {
                auto next = std::next(it);
                Peer& peer = it->second;
                if (!peer.frames.empty() && now - peer.lastProgress > stallLimit) {
                    if (!peer.loggedStall)
                        std::fprintf(stderr, "Notifications: %s read nothing for %lld seconds; dropped %zu bytes\n",
                                     it->first.c_str(), (long long)stallLimit.count(), peer.queued);
                    dropPeer(it, true);
                } else if (!peer.frames.empty() && connect(it, now, retrySoon)) {
                    if (!write(peer, now)) {
                        dropPeer(it, true);
                    } else if (!peer.frames.empty()) {
                        entries.push_back({peer.fd, POLLOUT, 0});
                    }
                }
                it = next;
            }
            bool idle = std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p.second.frames.empty(); });
            if (idle) drained.notify_all();
            lock.unlock();
            // Wake up now and then even when nothing moves: the stall rule needs a look.
            const int timeout = retrySoon ? 5 : (idle ? -1 : 100);
            ::poll(entries.data(), entries.size(), timeout);
            if (entries[0].revents) drainWake(senderWake);
            lock.lock();
        }
    }
};

NotificationCenter& NotificationCenter::shared() {
    // Never destroyed: observers may be released by other static objects at exit.
    static NotificationCenter* center = new NotificationCenter(privateFolder() / "notifications");
    return *center;
}

NotificationCenter::NotificationCenter(std::filesystem::path folder)
    : m_impl(std::make_shared<Impl>(std::move(folder))) {}

NotificationCenter::~NotificationCenter() = default;

const std::filesystem::path& NotificationCenter::folder() const {
    return m_impl->folder;
}

std::filesystem::path NotificationCenter::socketPath() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->socketPath;
}

size_t NotificationCenter::droppedFrames() const {
    return m_impl->dropped;
}

size_t NotificationCenter::refusedPeers() const {
    return m_impl->refused;
}

std::vector<uint8_t> NotificationCenter::encodeFrame(const std::string& name, const UserInfo& userInfo) {
    for (const auto& [key, value] : userInfo) checkTravels(key, value);
    PropertyList::Dictionary message;
    message.emplace("name", name);
    message.emplace("userInfo", userInfo);
    std::vector<uint8_t> body;
    try {
        body = PropertyList(std::move(message)).encode();
    } catch (const PropertyList::Failure& failure) {
        throw Failure("The notification " + curlyQuoted(name) + " can't be posted: " + failure.what());
    }
    if (body.size() > maximumPostSize)
        throw Failure("The notification " + curlyQuoted(name) + " is " + std::to_string(body.size()) +
                      " bytes, more than the " + std::to_string(maximumPostSize >> 20) +
                      " MiB a notification can carry.", EMSGSIZE);
    std::vector<uint8_t> frame(headerSize + body.size());
    const uint32_t length = uint32_t(body.size());
    frame[0] = uint8_t(length >> 24);
    frame[1] = uint8_t(length >> 16);
    frame[2] = uint8_t(length >> 8);
    frame[3] = uint8_t(length);
    std::memcpy(frame.data() + headerSize, body.data(), body.size());
    return frame;
}

NotificationCenter::Notification NotificationCenter::readFrame(std::span<const uint8_t> body) {
    PropertyList message;
    try {
        message = PropertyList::decode(body, maximumPostSize);
    } catch (const PropertyList::Failure& failure) {
        throw Failure(std::string("A notification did not decode: ") + failure.what());
    }
    if (!message.is(PropertyList::Kind::dictionary)) throw Failure("A notification is not a dictionary.");
    const PropertyList* name = message.find("name");
    const PropertyList* userInfo = message.find("userInfo");
    if (!name || !name->is(PropertyList::Kind::string) || !userInfo ||
        !userInfo->is(PropertyList::Kind::dictionary))
        throw Failure("A notification lacks its name or its user info.");
    for (const auto& [key, value] : userInfo->dictionary()) checkTravels(key, value);
    return {name->string(), userInfo->dictionary()};
}

void NotificationCenter::post(const std::string& name, const UserInfo& userInfo) {
    auto frame = std::make_shared<const std::vector<uint8_t>>(encodeFrame(name, userInfo));
    m_impl->deliver({name, userInfo});
    m_impl->enqueue(frame);
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, dispatch::Queue queue, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->startListening();
    const uint64_t id = m_impl->nextObserver++;
    auto alive = std::make_shared<std::atomic<bool>>(true);
    m_impl->observers.push_back(
        {id, std::move(name), std::move(queue), std::make_shared<Handler>(std::move(handler)), alive});
    std::weak_ptr<Impl> weak = m_impl;
    return Token([weak, id, alive] {
        alive->store(false);
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->mutex);
            std::erase_if(impl->observers, [id](const Impl::Observer& o) { return o.id == id; });
        }
    });
}

void NotificationCenter::flush() {
    std::unique_lock lock(m_impl->mutex);
    wake(m_impl->senderWake);
    m_impl->drained.wait_for(lock, 60s, [&] {
        return std::all_of(m_impl->peers.begin(), m_impl->peers.end(),
                           [](const auto& p) { return p.second.frames.empty(); });
    });
}

}  // namespace brisel
