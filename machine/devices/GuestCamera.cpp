#include "machine/devices/GuestCamera.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "machine/devices/CameraSource.h"
#include "machine/devices/DeviceLog.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {

// One connection to the guest's camera program.
struct GuestCamera::Link : std::enable_shared_from_this<GuestCamera::Link> {
    std::shared_ptr<virtualization::SocketConnection> connection;
    std::optional<dispatch::ReadSource> source;
    dispatch::Queue writes{"Brisel camera link"};
    std::atomic<bool> isWriting{false};
    std::atomic<bool> isOpen{true};
    std::string buffer;  // on the read source's queue

    // Pictures that come while the last one is still being written are dropped: the guest gets the
    // newest picture, never a backlog.
    void send(std::vector<uint8_t> picture) {
        if (!isOpen || isWriting.exchange(true)) return;
        writes.async([this, self = shared_from_this(), picture = std::move(picture)] {
            auto frame = CameraLink::frame(picture);
            size_t sent = 0;
            while (sent < frame.size() && isOpen) {
                ssize_t n = ::send(connection->fileDescriptor(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += size_t(n);
            }
            isWriting = false;
        });
    }
};

std::shared_ptr<GuestCamera> GuestCamera::make(std::shared_ptr<virtualization::SocketDevice> device,
                                               std::optional<std::string> camera, GuestSystem system) {
    return std::shared_ptr<GuestCamera>(new GuestCamera(std::move(device), std::move(camera), system));
}

GuestCamera::GuestCamera(std::shared_ptr<virtualization::SocketDevice> device, std::optional<std::string> camera, GuestSystem system)
    : m_device(std::move(device)), m_source(CameraSource::make(std::move(camera))), m_system(system) {}

GuestCamera::~GuestCamera() {
    if (m_link) {
        m_link->isOpen = false;
        if (m_link->source) m_link->source->cancel();
    }
    m_source->stop();
}

void GuestCamera::setPhase(Phase phase) {
    if (phase == m_phase) return;
    m_phase = std::move(phase);
    if (onChange) onChange();
}

void GuestCamera::setInUse(bool inUse) {
    if (inUse == m_isInUse) return;
    m_isInUse = inUse;
    if (onChange) onChange();
}

void GuestCamera::listen() {
    if (m_isStopped) return;
    if (m_system != GuestSystem::macOS) return connectNow();
    std::weak_ptr<GuestCamera> weak = weak_from_this();
    try {
        m_device->setListener(CameraLink::hostPort, [weak](std::shared_ptr<virtualization::SocketConnection> connection) {
            auto self = weak.lock();
            if (!self || self->m_isStopped) return false;
            self->adopt(std::move(connection));
            return true;
        });
    } catch (const std::exception& error) {
        setPhase({Phase::Kind::problem, error.what()});
    }
}

void GuestCamera::connectNow() {
    if (m_isStopped || m_isConnecting || m_link) return;
    ++m_retryGeneration;
    m_backOff = firstBackOff;
    connect();
}

void GuestCamera::connect() {
    m_isConnecting = true;
    setPhase({Phase::Kind::connecting, {}});
    std::weak_ptr<GuestCamera> weak = weak_from_this();
    m_device->connect(CameraLink::guestPort, [weak](std::shared_ptr<virtualization::SocketConnection> connection, std::optional<std::string>) {
        auto self = weak.lock();
        if (!self) return;
        self->m_isConnecting = false;
        if (self->m_isStopped) return;
        if (!connection) return self->retryLater();
        self->m_backOff = firstBackOff;
        self->adopt(std::move(connection));
    });
}

void GuestCamera::retryLater() {
    uint64_t generation = ++m_retryGeneration;
    auto delay = m_backOff;
    m_backOff = std::min(m_backOff * 2, longestBackOff);
    std::weak_ptr<GuestCamera> weak = weak_from_this();
    dispatch::main().asyncAfter(delay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->m_isStopped || generation != self->m_retryGeneration || self->m_link || self->m_isConnecting) return;
        self->connect();
    });
}

void GuestCamera::adopt(std::shared_ptr<virtualization::SocketConnection> connection) {
    if (m_link) {
        // A new connection of the guest replaces the old one.
        auto old = m_link;
        m_link.reset();
        old->isOpen = false;
        if (old->source) old->source->cancel();
        stopFeed();
    }
    auto link = std::make_shared<Link>();
    link->connection = std::move(connection);
    link->source.emplace(link->connection->fileDescriptor(), dispatch::Queue("Brisel camera lines"));
    std::weak_ptr<GuestCamera> weak = weak_from_this();
    std::weak_ptr<Link> weakLink = link;
    link->source->setEventHandler([weak, weakLink] {
        auto link = weakLink.lock();
        if (!link) return;
        char bytes[4096];
        ssize_t n = ::recv(link->connection->fileDescriptor(), bytes, sizeof bytes, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0 || link->buffer.size() > CameraLink::longestLine) {
            link->source->cancel();
            dispatch::main().async([weak, link] {
                if (auto self = weak.lock()) self->linkEnded(link);
            });
            return;
        }
        link->buffer.append(bytes, size_t(n));
        size_t end;
        while ((end = link->buffer.find('\n')) != std::string::npos) {
            std::string line = link->buffer.substr(0, end);
            link->buffer.erase(0, end + 1);
            auto parsed = CameraLink::parseGuestLine(line);
            if (!parsed) continue;
            dispatch::main().async([weak, link, parsed = *parsed] {
                auto self = weak.lock();
                if (self && self->m_link == link) self->handle(parsed);
            });
        }
    });
    // The descriptor stays open until the source has let go of it.
    link->source->setCancelHandler([connection = link->connection] {});
    link->source->resume();
    m_link = link;
    setPhase({Phase::Kind::preparing, {}});
}

void GuestCamera::linkEnded(const std::shared_ptr<Link>& link) {
    if (link != m_link) return;
    link->isOpen = false;
    m_link.reset();
    m_request.reset();
    stopFeed();
    setInUse(false);
    setPhase({Phase::Kind::connecting, {}});
    if (!m_isStopped && m_system != GuestSystem::macOS) retryLater();
}

void GuestCamera::handle(const CameraLink::GuestLine& line) {
    if (auto* start = std::get_if<CameraLink::Start>(&line)) {
        m_request = *start;
        setInUse(true);
        if (!m_isHeld) startFeed();
    } else if (std::holds_alternative<CameraLink::Stop>(line)) {
        m_request.reset();
        stopFeed();
        setInUse(false);
    } else if (std::holds_alternative<CameraLink::Approve>(line)) {
        setPhase({Phase::Kind::approving, {}});
    } else if (std::holds_alternative<CameraLink::Ready>(line)) {
        setPhase({Phase::Kind::ready, {}});
    } else if (auto* problem = std::get_if<CameraLink::Problem>(&line)) {
        setPhase({Phase::Kind::problem, problem->text});
    }
}

void GuestCamera::startFeed() {
    if (!m_request || !m_link) return;
    std::weak_ptr<Link> link = m_link;
    m_source->start({korvane::CameraPixelFormat::nv12, m_request->width, m_request->height, m_request->framesPerSecond},
                    [link](std::vector<uint8_t> picture) {
                        if (auto open = link.lock()) open->send(std::move(picture));
                    });
    m_isFeeding = true;
}

void GuestCamera::stopFeed() {
    if (!m_isFeeding) return;
    m_isFeeding = false;
    m_source->stop();
}

void GuestCamera::setHeld(bool held) {
    if (held == m_isHeld) return;
    m_isHeld = held;
    if (held) stopFeed();
    else if (m_request) startFeed();
}

void GuestCamera::stop() {
    m_isStopped = true;
    ++m_retryGeneration;
    if (m_system == GuestSystem::macOS) m_device->removeListener(CameraLink::hostPort);
    if (m_link) {
        m_link->isOpen = false;
        if (m_link->source) m_link->source->cancel();
        m_link.reset();
    }
    m_request.reset();
    stopFeed();
    setInUse(false);
}

}  // namespace brisel
