#include "machine/devices/NetworkRelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hypervisor/network/Bytes.h"
#include "hypervisor/network/VmnetInterface.h"
#include "machine/devices/DeviceLog.h"
#include "platform/virtualization/FileHandleNetworkAttachment.h"

namespace brisel {

namespace {
// Room for bursts of full-size frames in both directions.
constexpr int socketBuffer = 4 * 1024 * 1024;
constexpr int minimumFrame = 1294;
}  // namespace

std::shared_ptr<NetworkRelay> NetworkRelay::start(std::shared_ptr<korvane::VmnetInterface> interface, bool keepsLocal) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw Failure(std::string("No socket pair for the network relay: ") + std::strerror(errno));
    for (int descriptor : pair) {
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
    }
    auto attachment = std::make_shared<virtualization::FileHandleNetworkAttachment>(pair[0]);
    attachment->setMaximumTransmissionUnit(size_t(std::max(interface->maximumFrame(), minimumFrame)));
    std::shared_ptr<NetworkRelay> relay(new NetworkRelay(std::move(interface), keepsLocal, pair[1], std::move(attachment)));
    relay->m_source.emplace(relay->m_descriptor, relay->m_queue);
    std::weak_ptr<NetworkRelay> weak = relay;
    relay->m_source->setEventHandler([weak] {
        if (auto self = weak.lock()) self->readFromGuest();
    });
    int descriptor = relay->m_descriptor;
    relay->m_source->setCancelHandler([descriptor] { ::close(descriptor); });
    relay->m_source->resume();
    relay->m_queue.sync([&] { relay->listen(relay->m_interface); });
    return relay;
}

NetworkRelay::NetworkRelay(std::shared_ptr<korvane::VmnetInterface> interface, bool keepsLocal, int descriptor,
                           std::shared_ptr<virtualization::FileHandleNetworkAttachment> attachment)
    : m_interface(std::move(interface)),
      m_keepsLocal(keepsLocal),
      m_descriptor(descriptor),
      m_attachment(std::move(attachment)),
      m_fitter(m_interface->maximumFrame()) {}

NetworkRelay::~NetworkRelay() {
    if (m_source) m_source->cancel();
    else ::close(m_descriptor);
    if (m_interface) {
        m_interface->setReceiver(nullptr);
        m_interface->stop();
    }
}

void NetworkRelay::listen(const std::shared_ptr<korvane::VmnetInterface>& interface) {
    std::weak_ptr<NetworkRelay> weak = weak_from_this();
    std::weak_ptr<korvane::VmnetInterface> from = interface;
    interface->setReceiver([weak, from](std::vector<std::vector<uint8_t>> frames) {
        auto self = weak.lock();
        if (!self) return;
        self->m_queue.async([self, from, frames = std::move(frames)]() mutable {
            // Frames of an interface that was replaced meanwhile are not the guest's any more.
            if (self->m_isStopped || from.lock() != self->m_interface) return;
            self->toGuest(std::move(frames), self->m_keepsLocal);
        });
    });
}

std::optional<uint32_t> NetworkRelay::sender() const {
    std::lock_guard guard(m_senderLock);
    return m_sender;
}

int NetworkRelay::maximumFrame() const {
    return m_queue.sync([this] { return m_interface ? m_interface->maximumFrame() : m_fitter.maximumFrame(); });
}

void NetworkRelay::readFromGuest() {
    std::vector<uint8_t> buffer(65536);
    for (int batch = 0; batch < 64; ++batch) {
        ssize_t size = ::recv(m_descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (size <= 0) return;
        if (m_isStopped || !m_interface || size < 14) continue;
        std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + size);
        if (auto nak = korvane::FrameFitter::answerDHCP(frame, [this] { return m_interface->subnet(); })) {
            toGuest({std::move(*nak)}, false);
            continue;  // the guest's request does not go to the network
        }
        if (auto address = korvane::FrameFitter::senderAddress(frame)) {
            {
                std::lock_guard guard(m_senderLock);
                m_sender = address;
            }
            if (m_loggedAddresses.size() <= 3 && m_loggedAddresses.insert(*address).second) {
                deviceLog("Network: the guest's address on the " + m_interface->mode().description() + " network: " +
                          korvane::ipv4String(*address));
            }
        }
        auto fitted = m_fitter.fit(std::move(frame));
        if (!fitted.replies.empty()) toGuest(std::move(fitted.replies), false);
        if (!fitted.frames.empty()) m_interface->send(fitted.frames);
    }
}

void NetworkRelay::toGuest(std::vector<std::vector<uint8_t>> frames, bool keepLocal) {
    for (auto& frame : frames) {
        m_fitter.clampMSS(frame);
        if (keepLocal) korvane::FrameFitter::keepLocal(frame);
        // A full socket drops the frame, as a busy card would; the guest's stack sends again.
        ::send(m_descriptor, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

void NetworkRelay::replaceInterface(std::shared_ptr<korvane::VmnetInterface> interface) {
    m_queue.async([self = shared_from_this(), interface = std::move(interface)]() mutable {
        if (self->m_isStopped) {
            interface->stop();
            return;
        }
        auto old = std::move(self->m_interface);
        self->m_interface = interface;
        self->m_fitter = korvane::FrameFitter(std::max(interface->maximumFrame(), minimumFrame));
        self->m_loggedAddresses.clear();
        {
            std::lock_guard guard(self->m_senderLock);
            self->m_sender.reset();
        }
        self->listen(interface);
        if (old) {
            old->setReceiver(nullptr);
            old->stop();
        }
    });
}

void NetworkRelay::stop() {
    m_queue.async([self = shared_from_this()] {
        if (self->m_isStopped) return;
        self->m_isStopped = true;
        if (self->m_interface) {
            self->m_interface->setReceiver(nullptr);
            self->m_interface->stop();
        }
        if (self->m_source) self->m_source->cancel();
    });
}

}  // namespace brisel
