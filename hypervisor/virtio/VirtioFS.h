#pragma once
// The shared-folder device (virtio type 26): FUSE requests from the guest's queues are copied out
// of guest RAM, answered by the FUSE server on one serial work queue, and copied back.
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/virtio/FolderShare.h"
#include "hypervisor/virtio/SharedFlag.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"
#include "platform/dispatch/Queue.h"

#include <memory>
#include <string>
#include <vector>

namespace korvane {

class FUSEServer;

class VirtioFS final : public VirtioPCIDevice, public Snapshotting {
public:
    // The machine uses the tag "Brisel".
    VirtioFS(GuestMemory memory, const std::string& tag, const std::vector<FolderShare>& shares);
    ~VirtioFS() override;

    uint64_t readDeviceConfig(uint64_t offset, int width) override;
    void handleQueue(int index) override;
    void resetDevice() override;

    // Replaces the shares for the requests served after it; does not wait.
    void setShares(const std::vector<FolderShare>& shares);
    // Stops taking chains and waits for the request in progress until the deadline. When it is
    // missed, keepAlive (the guest RAM's owner) stays referenced until the request has finished.
    void quiesce(dispatch::Time deadline, std::shared_ptr<void> keepAlive);

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    const std::vector<uint8_t>& tag() const { return m_tag; }
    // Runs on the work queue and waits (tests and save/restore).
    void onWork(const std::function<void(FUSEServer&)>& work);

private:
    void serveQueue(int index);

    std::vector<uint8_t> m_tag;
    std::unique_ptr<FUSEServer> m_server;
    SharedFlag m_stopped;
    dispatch::Queue m_work{"Korvane virtio-fs"};
};

}  // namespace korvane
