#pragma once
// A USB mass-storage device (Bulk-Only Transport, SCSI transparent command set) backed by one host
// file: a disk (512-byte blocks, read-write) or an optical drive (2048-byte blocks, read-only).
//
// A command wrapper's transfer length is the guest's to choose, up to 4 GiB: it never sizes a host
// buffer or the saved state. Read data stays in the file until the host asks for it, and is read
// in pieces of at most the host's transfer length; written data goes to the file a piece at a
// time as it arrives.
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
    // One bulk OUT buffer: a command wrapper, or data for the command that waits for it.
    void send(int endpoint, std::span<const uint8_t> data) override;
    int speed() const override { return 3; }

    // The largest piece of read data one receive hands out, and of write data held before it
    // goes to the file.
    static constexpr size_t readPiece = 4 << 20, writePiece = 64 << 10;

    // A command block run on the medium: the reply (at most `transferLength` bytes; a READ's data
    // comes as a file range instead) and whether it failed. Also the entry for tests and fuzzing.
    struct Reply {
        Bytes data;
        bool failed = false;
        uint64_t readOffset = 0, readLength = 0;  // a READ's data, still in the file
    };
    Reply runCommand(std::span<const uint8_t> command, uint64_t transferLength);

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
        Bytes received;        // data not yet passed to the file
        uint64_t written = 0;  // data already passed on (written or discarded)
        bool writeFailed = false;
    };
    // What a data-out command will do with its data, decided from its block and length alone.
    struct WritePlan {
        bool write = false;  // the data goes to the file at offset, up to length bytes
        uint64_t offset = 0, length = 0;
        std::optional<std::array<uint8_t, 3>> failure;  // the sense it ends with, when refused
        bool failsQuietly = false;                      // fails with the sense left as it was
    };
    // One queued IN chunk: bytes, or a range of the file read when the host asks for it, followed
    // by its status wrapper.
    struct Chunk {
        Bytes bytes;
        bool fromFile = false;
        uint64_t offset = 0, remaining = 0, sent = 0, transferLength = 0;
    };
    std::optional<Bytes> stringDescriptor(uint8_t index) const;
    WritePlan planWrite(std::span<const uint8_t> command, uint64_t expected) const;
    // Takes data for the waiting command (under m_lock); true when all of it has arrived.
    bool acceptOut(PendingOut& pending, std::span<const uint8_t> data);
    // Passes data of the waiting command on: to the file for a write, nowhere otherwise.
    void passOn(PendingOut& pending, std::span<const uint8_t> data);
    bool finishOut(PendingOut& pending);
    void setSense(uint8_t key, uint8_t asc, uint8_t ascq = 0);
    static Bytes statusWrapper(uint32_t tag, int64_t residue, bool failed);

    const std::filesystem::path m_path;
    const bool m_optical;
    const uint16_t m_productID;
    const std::string m_name;
    int m_file = -1;
    uint64_t m_blockCount = 0;
    std::mutex m_lock;  // guards everything below
    std::deque<Chunk> m_pendingIn;
    std::optional<PendingOut> m_pendingOut;
    std::array<uint8_t, 3> m_sense{};
    bool m_mediaChanged = true;
};

}  // namespace korvane
