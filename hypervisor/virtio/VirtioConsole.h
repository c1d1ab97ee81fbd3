#pragma once
// The machine's multiport virtio console (type 3): four named ports, each carrying one agent line
// channel. No terminal: no console port, no port 0, no screen size.
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane {

class AgentChannel;

class VirtioConsole final : public VirtioPCIDevice,
                            public Snapshotting,
                            public std::enable_shared_from_this<VirtioConsole> {
public:
    static constexpr std::array<const char*, 4> portNames = {
        "com.dravik.brisel.agent", "com.dravik.brisel.sign-in", "com.dravik.brisel.apps-on-mac.events",
        "com.dravik.brisel.apps-on-mac.commands"};
    static constexpr size_t pieceSize = 4096;

    // The four channels in port order; a missing one is made fresh. Binds each channel.
    static std::shared_ptr<VirtioConsole> create(GuestMemory memory, std::shared_ptr<AgentChannel> agent,
                                                 std::shared_ptr<AgentChannel> signIn,
                                                 std::shared_ptr<AgentChannel> appsOnMacEvents,
                                                 std::shared_ptr<AgentChannel> appsOnMacCommands);
    ~VirtioConsole() override;

    uint64_t readDeviceConfig(uint64_t offset, int width) override;
    void resetDevice() override;
    void handleQueue(int index) override;
    void deviceReady() override;

    // The machine stops: unbind the channels; guestGone (a reset) also closes the open ports.
    void detach(bool guestGone);

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    std::shared_ptr<AgentChannel> channel(uint32_t id) const;
    bool isPortOpen(uint32_t id) const;

private:
    struct Port;
    explicit VirtioConsole(GuestMemory memory);
    void bindChannels();
    void handleControlQueue();
    void handleControl(const std::vector<uint8_t>& message);
    void drainTransmit(Port& port);
    void enqueueData(Port& port, std::span<const uint8_t> bytes);
    void deliverPending();
    void appendControl(uint32_t id, uint16_t event, uint16_t value, const std::string& payload = {});
    Port* port(uint32_t id) const;

    std::vector<std::unique_ptr<Port>> m_ports;
    std::deque<std::vector<uint8_t>> m_controlPending;
};

}  // namespace korvane
