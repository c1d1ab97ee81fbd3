#pragma once
// A guest's camera link: a camera program in the guest says when its applications use the camera,
// and the host then sends it the pictures of its camera source. macOS guests connect to the host's
// port; on other guests the host connects to the guest's port and tries again after a failure
// (2 seconds, doubling to 30). Main queue only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "machine/devices/CameraLink.h"
#include "platform/dispatch/Clock.h"

namespace virtualization {
class SocketDevice;
class SocketConnection;
}

namespace brisel {

class CameraSource;

class GuestCamera : public std::enable_shared_from_this<GuestCamera> {
public:
    enum class GuestSystem { macOS, linux };
    struct Phase {
        enum class Kind { problem, connecting, preparing, approving, ready };
        Kind kind = Kind::connecting;
        std::string reason;  // problem
        bool operator==(const Phase&) const = default;
    };

    static constexpr dispatch::Duration firstBackOff = std::chrono::seconds(2);
    static constexpr dispatch::Duration longestBackOff = std::chrono::seconds(30);

    static std::shared_ptr<GuestCamera> make(std::shared_ptr<virtualization::SocketDevice> device,
                                             std::optional<std::string> camera, GuestSystem system);
    ~GuestCamera();

    const std::shared_ptr<virtualization::SocketDevice>& device() const { return m_device; }
    const std::shared_ptr<CameraSource>& source() const { return m_source; }
    bool isInUse() const { return m_isInUse; }
    const Phase& phase() const { return m_phase; }
    bool isHeld() const { return m_isHeld; }
    std::function<void()> onChange;  // isInUse or phase changed

    void listen();
    void connectNow();
    void setHeld(bool held);
    void stop();

private:
    struct Link;
    GuestCamera(std::shared_ptr<virtualization::SocketDevice> device, std::optional<std::string> camera, GuestSystem system);
    void connect();
    void retryLater();
    void adopt(std::shared_ptr<virtualization::SocketConnection> connection);
    void linkEnded(const std::shared_ptr<Link>& link);
    void handle(const CameraLink::GuestLine& line);
    void setPhase(Phase phase);
    void setInUse(bool inUse);
    void startFeed();
    void stopFeed();

    std::shared_ptr<virtualization::SocketDevice> m_device;
    std::shared_ptr<CameraSource> m_source;
    GuestSystem m_system;
    bool m_isStopped = false;
    bool m_isConnecting = false;
    bool m_isHeld = false;
    bool m_isInUse = false;
    bool m_isFeeding = false;
    Phase m_phase;
    std::optional<CameraLink::Start> m_request;
    std::shared_ptr<Link> m_link;
    dispatch::Duration m_backOff = firstBackOff;
    uint64_t m_retryGeneration = 0;
};

}  // namespace brisel
