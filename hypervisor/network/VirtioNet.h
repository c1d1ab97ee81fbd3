#pragma once
// The machine's network card: a virtio 1.x network device that moves Ethernet frames between the
// guest driver's queues and a NetworkBackend, with link state and flow control.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/network/NetworkFrame.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"

namespace korvane {

class NetworkBackend;

class VirtioNet final : public VirtioPCIDevice, public Snapshotting {
public:
    using MAC = std::array<uint8_t, 6>;

    static constexpr uint64_t offeredFeatures = 0x30823;
    static constexpr uint64_t featureGuestChecksum = 1u << 1;
    static constexpr size_t fullLevel = 4194304;
    static constexpr size_t roomLevel = 2097152;
    static constexpr size_t hardLimit = 16777216;

    VirtioNet(MAC mac, bool isConnected, std::shared_ptr<NetworkBackend> backend, GuestMemory memory);
    ~VirtioNet() override;

    // 52:54:00 and the low three bytes of the identity's 64-bit FNV-1a hash.
    static MAC macAddress(std::string_view identity);

    const MAC mac;

    void setNetwork(std::shared_ptr<NetworkBackend> backend);
    // Answers whether the state changed; notify tells the driver to reread the link status.
    bool setConnected(bool connected, bool notify);

    // Read under the device lock.
    bool isConnected() const;
    std::shared_ptr<NetworkBackend> network() const;
    std::optional<uint32_t> sender() const;
    uint64_t received() const;
    bool wasOnVmnet() const;

    uint64_t readDeviceConfig(uint64_t offset, int width) override;
    void resetDevice() override;
    void handleQueue(int index) override;
    void deviceReady() override;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

private:
    struct Link;
    void attachBackend(const std::shared_ptr<NetworkBackend>& backend);
    void queueFrame(NetworkFrame frame);
    void fillReceiveQueue();
    void discardPending();
    void transmit();
    void control();

    std::shared_ptr<Link> m_link;
    std::shared_ptr<NetworkBackend> m_network;
    std::vector<NetworkFrame> m_pending;
    size_t m_pendingStart = 0;
    size_t m_pendingBytes = 0;
    bool m_isFull = false;
    bool m_isConnected;
    uint64_t m_received = 0;
    std::optional<uint32_t> m_sender;
    bool m_wasOnVmnet = false;
};

}  // namespace korvane
