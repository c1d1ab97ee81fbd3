#include "hypervisor/virtio/VirtioFS.h"

#include "hypervisor/virtio/FUSEServer.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/device/Trace.h"
#include "platform/dispatch/Group.h"

namespace korvane {

VirtioFS::VirtioFS(GuestMemory memory, const std::string& tag, const std::vector<FolderShare>& shares)
    : VirtioPCIDevice(26, 0x018000, 0, {128, 1024}, memory),
      m_tag(tag.begin(), tag.begin() + std::min<size_t>(tag.size(), 36)),
      m_server(std::make_unique<FUSEServer>(shares)) {}

VirtioFS::~VirtioFS() {
    // Work still queued refers to the server: let it finish first.
    m_work.sync([] {});
}

uint64_t VirtioFS::readDeviceConfig(uint64_t offset, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width && i < 8; ++i) {
        uint64_t b = offset + uint64_t(i);
        uint8_t byte = 0;
        if (b < 36)
            byte = b < m_tag.size() ? m_tag[b] : 0;
        else if (b == 36)
            byte = 1;
        value |= uint64_t(byte) << (8 * i);
    }
    return value;
}

void VirtioFS::handleQueue(int index) {
    m_work.async([this, index] { serveQueue(index); });
}

void VirtioFS::resetDevice() {
    m_work.async([this] { m_server->reset(); });
}

void VirtioFS::setShares(const std::vector<FolderShare>& shares) {
    m_work.async([this, shares] { m_server->configure(shares); });
}

void VirtioFS::serveQueue(int index) {
    while (!m_stopped.value()) {
        std::optional<VirtioChain> chain;
        {
            std::lock_guard guard(lock);
            chain = queue(index);
        }
        if (!chain) return;
        std::vector<uint8_t> reply = m_server->handle(chain->gather(memory));
        uint32_t written = reply.empty() ? 0 : chain->scatter(reply, memory);
        std::lock_guard guard(lock);
        UsedElement element{chain->head, written};
        signalQueue(index, std::span<const UsedElement>(&element, 1));
    }
}

void VirtioFS::quiesce(dispatch::Time deadline, std::shared_ptr<void> keepAlive) {
    m_stopped.set(true);
    dispatch::Group group;
    m_work.async(group, [] {});
    if (group.wait(deadline) == dispatch::WaitResult::success) return;
    writeTrace("virtio-fs", "a shared folder didn't answer; the VM stops without it");
    m_work.async([keepAlive = std::move(keepAlive)] {});
}

void VirtioFS::onWork(const std::function<void(FUSEServer&)>& work) {
    m_work.sync([&] { work(*m_server); });
}

namespace {
// Records from before the node and handle counters were saved lack both.
struct SavedFileSystem {
    VirtioPCIDevice::TransportState transport;
    std::optional<uint64_t> nextNode, nextHandle;
    template <class Coder>
    void code(Coder& c) {
        c.field("transport", transport);
        c.optionalField("nextNode", nextNode);
        c.optionalField("nextHandle", nextHandle);
    }
};
}  // namespace

std::vector<uint8_t> VirtioFS::saveState() {
    SavedFileSystem saved;
    onWork([&](FUSEServer& server) {
        saved.nextNode = server.nextNode();
        saved.nextHandle = server.nextHandle();
    });
    saved.transport = transportState();
    return saveRecord(saved);
}

void VirtioFS::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<SavedFileSystem>(data, "shared folders");
    restoreTransportState(saved.transport);
    if (saved.nextNode && saved.nextHandle) {
        onWork([&](FUSEServer& server) {
            server.setNextNode(std::max<uint64_t>(*saved.nextNode, 2));
            server.setNextHandle(std::max<uint64_t>(*saved.nextHandle, 1));
        });
    }
}

}  // namespace korvane
