#include "machine/devices/GuestBluetooth.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "hypervisor/bluetooth/BluetoothController.h"
#include "machine/devices/BluetoothHCILink.h"
#include "machine/devices/DeviceLog.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {

// One connection to the guest's Bluetooth stack.
struct GuestBluetooth::Link : std::enable_shared_from_this<GuestBluetooth::Link> {
    std::shared_ptr<virtualization::SocketConnection> connection;
    std::optional<dispatch::ReadSource> source;
    dispatch::Queue writes{"Brisel Bluetooth link"};
    std::atomic<bool> isOpen{true};
    BluetoothHCILink::Reader reader;  // on the read source's queue

    // Packets go out in order on the write queue; a failed write ends the link through its reads.
    void send(uint8_t type, std::vector<uint8_t> packet) {
        if (!isOpen) return;
        writes.async([self = shared_from_this(), type, packet = std::move(packet)] {
            auto frame = BluetoothHCILink::frame(type, packet);
            size_t sent = 0;
            while (sent < frame.size() && self->isOpen) {
                ssize_t n = ::send(self->connection->fileDescriptor(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::shutdown(self->connection->fileDescriptor(), SHUT_RDWR);
                    break;
                }
                sent += size_t(n);
            }
        });
    }
    void close() {
        isOpen = false;
        if (source) source->cancel();
    }
};

std::shared_ptr<GuestBluetooth> GuestBluetooth::make(std::shared_ptr<virtualization::SocketDevice> device,
                                                     std::array<uint8_t, 6> address, RadioMaker radio) {
    std::shared_ptr<GuestBluetooth> bluetooth(new GuestBluetooth(std::move(device), address, std::move(radio)));
    bluetooth->setUp();
    return bluetooth;
}

GuestBluetooth::GuestBluetooth(std::shared_ptr<virtualization::SocketDevice> device, std::array<uint8_t, 6> address,
                               RadioMaker radio)
    : m_device(std::move(device)), m_address(address), m_makeRadio(std::move(radio)) {}

GuestBluetooth::~GuestBluetooth() {
    if (m_link) m_link->close();
}

void GuestBluetooth::setUp() {
    std::weak_ptr<GuestBluetooth> weak = weak_from_this();
    auto onStatus = [weak](MacBluetoothRadio::Status status) {
        dispatch::main().async([weak, status = std::move(status)] {
            auto self = weak.lock();
            if (!self || self->m_isStopped || self->m_status == status) return;
            self->m_status = status;
            if (self->onStatus) self->onStatus();
        });
    };
    std::shared_ptr<korvane::BluetoothRadio> radio =
        m_makeRadio ? m_makeRadio(onStatus) : std::static_pointer_cast<korvane::BluetoothRadio>(MacBluetoothRadio::make(onStatus));
    m_controller = std::make_shared<korvane::BluetoothController>(std::move(radio), m_address,
                                                                  korvane::BluetoothController::Mode::lowEnergy);
}

void GuestBluetooth::setPhase(Phase phase) {
    if (phase == m_phase) return;
    m_phase = std::move(phase);
    if (onChange) onChange();
}

void GuestBluetooth::setHeld(bool held) {
    if (held == m_held) return;
    m_held = held;
    m_controller->setPaused(held);
}

void GuestBluetooth::start() {
    if (m_isStopped || m_isConnecting || m_link) return;
    connect();
}

void GuestBluetooth::connectNow() {
    if (m_isStopped || m_isConnecting || m_link) return;
    ++m_retryGeneration;
    m_backOff = firstBackOff;
    connect();
}

void GuestBluetooth::connect() {
    m_isConnecting = true;
    if (m_phase.kind != Phase::Kind::problem) setPhase({Phase::Kind::connecting, {}});
    std::weak_ptr<GuestBluetooth> weak = weak_from_this();
    m_device->connect(BluetoothHCILink::guestPort,
                      [weak](std::shared_ptr<virtualization::SocketConnection> connection, std::optional<std::string> error) {
                          auto self = weak.lock();
                          if (!self) return;
                          self->m_isConnecting = false;
                          if (self->m_isStopped) return;
                          if (!connection) {
                              self->setPhase({Phase::Kind::problem, error.value_or("The guest's Bluetooth doesn't answer.")});
                              return self->retryLater();
                          }
                          self->m_backOff = firstBackOff;
                          self->adopt(std::move(connection));
                      });
}

void GuestBluetooth::retryLater() {
    uint64_t generation = ++m_retryGeneration;
    auto delay = m_backOff;
    m_backOff = std::min(m_backOff * 2, longestBackOff);
    std::weak_ptr<GuestBluetooth> weak = weak_from_this();
    dispatch::main().asyncAfter(delay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->m_isStopped || generation != self->m_retryGeneration || self->m_link || self->m_isConnecting) return;
        self->connect();
    });
}

void GuestBluetooth::adopt(std::shared_ptr<virtualization::SocketConnection> connection) {
    auto link = std::make_shared<Link>();
    link->connection = std::move(connection);
    std::weak_ptr<Link> weakLink = link;
    m_controller->sendEvent = [weakLink](std::vector<uint8_t> packet) {
        if (auto link = weakLink.lock()) link->send(BluetoothHCILink::eventType, std::move(packet));
    };
    m_controller->sendACL = [weakLink](std::vector<uint8_t> packet) {
        if (auto link = weakLink.lock()) link->send(BluetoothHCILink::aclType, std::move(packet));
    };
    std::weak_ptr<korvane::BluetoothController> controller = m_controller;
    std::weak_ptr<GuestBluetooth> weak = weak_from_this();
    link->source.emplace(link->connection->fileDescriptor(), dispatch::Queue("Brisel Bluetooth packets"));
    link->source->setEventHandler([weak, weakLink, controller] {
        auto link = weakLink.lock();
        if (!link) return;
        uint8_t bytes[4096];
        ssize_t n = ::recv(link->connection->fileDescriptor(), bytes, sizeof bytes, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        bool ended = n <= 0 || !link->reader.feed({bytes, size_t(n)});
        if (!ended) {
            auto hci = controller.lock();
            while (auto packet = link->reader.next()) {
                if (!hci) continue;
                if (packet->type == BluetoothHCILink::commandType) hci->receiveCommand(std::move(packet->bytes));
                else hci->receiveACL(std::move(packet->bytes));
            }
            ended = link->reader.isBroken();
            if (ended) deviceLog("Bluetooth: the guest's link broke the HCI framing; it is closed");
        }
        if (ended) {
            link->source->cancel();
            dispatch::main().async([weak, link] {
                if (auto self = weak.lock()) self->linkEnded(link);
            });
        }
    });
    // The descriptor stays open until the source has let go of it.
    link->source->setCancelHandler([connection = link->connection] {});
    link->source->resume();
    m_link = link;
    setPhase({Phase::Kind::ready, readyText});
}

void GuestBluetooth::linkEnded(const std::shared_ptr<Link>& link) {
    if (link != m_link) return;
    link->close();
    m_link.reset();
    // The guest's next stack starts afresh: no link of the old one survives.
    m_controller->resetLinks();
    if (m_isStopped) return;
    setPhase({Phase::Kind::connecting, {}});
    retryLater();
}

void GuestBluetooth::stop() {
    m_isStopped = true;
    ++m_retryGeneration;
    if (m_link) {
        m_link->close();
        m_link.reset();
        m_controller->resetLinks();
    }
    m_controller->sendEvent = [](std::vector<uint8_t>) {};
    m_controller->sendACL = [](std::vector<uint8_t>) {};
    onStatus = nullptr;
    onChange = nullptr;
}

}  // namespace brisel
