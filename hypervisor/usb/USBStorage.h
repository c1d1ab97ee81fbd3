#pragma once
// A USB mass-storage device (Bulk-Only Transport, SCSI transparent command set) backed by one host
// file: a disk (512-byte blocks, read-write) or an optical drive (2048-byte blocks, read-only).
// The SCSI commands that run on the medium come later; the device already answers its control
// requests, keeps the transport's queues and saves them with the machine.
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/usb/USBDevice.h"

#include <array>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace korvane {

class USBStorage final : public USBDevice, public Snapshotting {
public:
    // Opens the file (it must exist). Throws EngineError system("open " + path, errno) when it
    // can't be opened.
    USBStorage(const std::filesystem::path& path, bool optical, uint16_t productID, std::string name);
    // Flushes the file to stable storage and closes it.
    ~USBStorage() override;
    USBStorage(const USBStorage&) = delete;
    USBStorage& operator=(const USBStorage&) = delete;

    std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> data) override;
    // Up to `length` bytes of the oldest waiting chunk; the rest of it stays first in line.
    std::optional<Bytes> receive(int endpoint, int length) override;
    int speed() const override { return 3; }

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    const std::filesystem::path& path() const { return m_path; }
    bool isOptical() const { return m_optical; }
    bool writable() const { return !m_optical; }
    uint32_t blockSize() const { return m_optical ? 2048 : 512; }
    // Whole blocks of the file as it was when the device was made; never re-read.
    uint64_t blockCount() const { return m_blockCount; }
    const std::string& name() const { return m_name; }
    uint16_t productID() const { return m_productID; }

private:
    struct Saved;
    // A command waiting for its OUT data.
    struct PendingOut {
        uint32_t tag = 0;
        Bytes command;
        uint64_t expected = 0;
        Bytes received;
    };
    std::optional<Bytes> stringDescriptor(uint8_t index) const;

    const std::filesystem::path m_path;
    const bool m_optical;
    const uint16_t m_productID;
    const std::string m_name;
    int m_file = -1;
    uint64_t m_blockCount = 0;
    std::mutex m_lock;  // guards everything below
    std::deque<Bytes> m_pendingIn;
    std::optional<PendingOut> m_pendingOut;
    std::array<uint8_t, 3> m_sense{};
    bool m_mediaChanged = true;
};

}  // namespace korvane
