#pragma once
// The machine's network card: a virtio 1.x network device that moves Ethernet frames between the
// guest driver's queues and a NetworkBackend, with link state and flow control.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

    // Feature bits of the network device.
    static constexpr uint64_t featureChecksum = uint64_t(1) << 0;        // the guest may leave checksums to us
    static constexpr uint64_t featureGuestChecksum = uint64_t(1) << 1;   // we may mark checksums as valid
    static constexpr uint64_t featureMAC = uint64_t(1) << 5;             // the address is in configuration space
    static constexpr uint64_t featureHostTSO4 = uint64_t(1) << 11;       // the guest may send TCP/IPv4 segments of 64 KiB
    static constexpr uint64_t featureStatus = uint64_t(1) << 16;         // link state in configuration space
    static constexpr uint64_t featureControlQueue = uint64_t(1) << 17;   // the control queue (commands acknowledged)
    static constexpr uint64_t offeredFeatures =
        featureChecksum | featureGuestChecksum | featureMAC | featureHostTSO4 | featureStatus | featureControlQueue;

    // The header in front of every frame on both queues.
    struct Header {
        static constexpr size_t size = 12;
        static constexpr uint8_t flagDataValid = 2;   // on received frames: the checksum was checked
        static constexpr uint8_t gsoTypeMask = 0x7F;  // without the ECN bit
        uint8_t flags = 0;
        uint8_t gsoType = 0;
        uint16_t headerLength = 0;
        uint16_t gsoSize = 0;
        uint16_t checksumStart = 0;
        uint16_t checksumOffset = 0;
        uint16_t bufferCount = 0;

        // The first size bytes of a chain (little-endian fields); nothing when there are fewer.
        static std::optional<Header> parse(std::span<const uint8_t> bytes);
        void write(uint8_t* into) const;
    };
    // The largest chain a guest may send: the header and an Ethernet frame with a VLAN tag around
    // the largest IP packet, which is also what a 64 KiB TCP segment fills. Larger chains are dropped
    // and counted without being read.
    static constexpr uint64_t largestTransmitChain = Header::size + 18 + 65535;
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
    // Transmit chains dropped as larger than largestTransmitChain.
    uint64_t droppedOversizedFrames() const;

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
    uint64_t m_droppedOversized = 0;
    std::optional<uint32_t> m_sender;
    bool m_wasOnVmnet = false;
};

}  // namespace korvane
