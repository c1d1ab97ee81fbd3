#pragma once
// A read-only reader of QCOW2 images of versions 2 and 3 as other tools write them: holes read as
// zeros, zlib-compressed clusters are inflated, internal snapshots are listed by name. It keeps no
// mutable state after opening, so its calls may run on any thread at once.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {

class QCOW2ImageError : public std::runtime_error {
public:
    enum class Kind { unsupported, system, notQCOW2, backingFile, encrypted, corrupt, zstd, damaged };
    static QCOW2ImageError unsupported(const std::string& detail);  // "a qcow2 disk with <detail>"
    static QCOW2ImageError system(const std::string& call, int error);
    static QCOW2ImageError make(Kind kind);  // the cases without a payload
    Kind kind() const { return m_kind; }

private:
    QCOW2ImageError(Kind kind, const std::string& description) : std::runtime_error(description), m_kind(kind) {}
    Kind m_kind;
};

class QCOW2Image {
public:
    // Opens and checks the image. Throws QCOW2ImageError; leaves no file open when it throws.
    explicit QCOW2Image(const std::string& path);
    ~QCOW2Image();
    QCOW2Image(const QCOW2Image&) = delete;
    QCOW2Image& operator=(const QCOW2Image&) = delete;

    // Fills the buffer with count guest bytes at a virtual offset.
    void read(void* into, uint64_t count, uint64_t offset) const;
    // Bytes of all data and compressed clusters, at most size.
    uint64_t allocatedBytes() const;
    // Streams every allocated non-zero cluster run, in increasing virtual offsets, to write
    // (pointer, length, virtual offset), at most batchBytes per call; everything not given is zeros.
    // Throws QCOW2ImageError, CancellationError or what write throws.
    void copyAllocated(uint64_t batchBytes, const std::function<void(double)>& progress,
                       const std::function<bool()>& isCancelled,
                       const std::function<void(const uint8_t*, uint64_t, uint64_t)>& write) const;

    // A decoded L2 entry.
    struct MapEntry {
        enum class Kind { data, compressed, zero } kind = Kind::zero;
        uint64_t offset = 0;  // host offset
        uint64_t length = 0;  // compressed byte count
    };
    MapEntry mapEntry(uint64_t entry) const;

    const std::vector<std::string>& snapshotNames() const { return m_snapshotNames; }
    uint64_t size() const { return m_size; }
    uint64_t clusterSize() const { return m_clusterSize; }
    uint32_t version() const { return m_version; }

private:
    void readSnapshotNames(uint32_t count, uint64_t offset);
    void readTable(uint64_t offset, std::vector<uint8_t>& table) const;
    // Positional read of length bytes; zeros past the end of the file.
    void readAt(uint8_t* into, uint64_t length, uint64_t offset) const;
    void inflateCluster(const MapEntry& entry, uint8_t* cluster) const;

    uint64_t m_size = 0;
    uint64_t m_clusterSize = 0;
    std::vector<std::string> m_snapshotNames;
    int m_descriptor = -1;
    uint64_t m_fileLength = 0;
    uint32_t m_clusterBits = 0;
    uint32_t m_version = 0;
    std::vector<uint64_t> m_tables;
    uint64_t m_entriesPerTable = 0;
    uint64_t m_diskClusters = 0;
};

}  // namespace korvane
