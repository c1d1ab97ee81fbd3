#pragma once
// The host side of the shared-folder file system: a made-up root directory whose entries are the
// shares, the node IDs and handles handed to the guest, path resolution that never leaves a share,
// read-only rules, and the FUSE records. Every call comes from the device's one work queue.
#include "hypervisor/virtio/FolderShare.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvane {

class FUSEServer {
public:
    struct Folder {
        std::string root;  // canonical host path of the share's folder
        bool readOnly = false;
        bool deletesWhenReadOnly = false;
    };
    struct Node {
        std::string path;  // virtual path: "" root, "Share", "Share/a/b"
        uint64_t lookups = 0;
    };
    struct ListingEntry {
        std::string name;
        uint64_t inode = 0;
        uint32_t type = 0;  // DT_ value
    };
    // A failed service: a guest error number the server chose, or a host errno to convert.
    struct Error {
        int number = 0;
        bool isHost = false;
    };
    template <class T>
    using Outcome = std::variant<T, Error>;

    // Open files and directories one share may hold at once; more fail with EMFILE.
    static constexpr size_t maximumHandlesPerShare = 4096;
    static constexpr uint64_t rootID = 1;

    explicit FUSEServer(const std::vector<FolderShare>& shares);
    ~FUSEServer();
    FUSEServer(const FUSEServer&) = delete;
    FUSEServer& operator=(const FUSEServer&) = delete;

    // Answers one request; empty for operations without a reply.
    std::vector<uint8_t> handle(std::span<const uint8_t> request);

    void configure(const std::vector<FolderShare>& shares);
    void reset();

    const Folder* folderOf(const std::string& path) const;
    std::string hostPath(const std::string& path) const;
    std::optional<std::string> shareName(const std::string& name) const;
    Outcome<std::string> childPath(uint64_t directory, const std::string& name) const;
    Outcome<struct stat> statPath(const std::string& path) const;
    uint64_t nodeFor(const std::string& path);
    void forget(uint64_t id, uint64_t count);
    Outcome<uint64_t> openFile(const std::string& path, int hostFlags, mode_t mode);
    static int guestErrno(int hostError);

    // Records (little-endian) from host attributes.
    static void appendAttributes(std::vector<uint8_t>& out, const struct stat& st);
    static void appendEntry(std::vector<uint8_t>& out, uint64_t node, const struct stat& st);
    static void appendAttributeReply(std::vector<uint8_t>& out, const struct stat& st);

    uint64_t nextNode() const { return m_nextNode; }
    uint64_t nextHandle() const { return m_nextHandle; }
    void setNextNode(uint64_t value) { m_nextNode = value; }
    void setNextHandle(uint64_t value) { m_nextHandle = value; }
    const std::vector<std::string>& folderOrder() const { return m_folderOrder; }
    const std::map<uint64_t, Node>& nodes() const { return m_nodes; }
    size_t openFileCount() const { return m_files.size(); }

private:
    struct OpenFile {
        int fd = -1;
        std::string share;
    };
    struct OpenDirectory {
        std::vector<ListingEntry> listing;
        std::string share;
    };
    struct Request;

    // The host object behind a virtual path, reached beneath its share's root: a directory
    // descriptor and the final name ("" for the share's root itself).
    struct Location;
    Outcome<Location> locate(const std::string& path) const;
    Outcome<int> openBeneath(const std::string& path, int flags, mode_t mode) const;
    bool mayAddHandle(const std::string& share) const;
    uint64_t addHandle();
    std::string shareOfPath(const std::string& path) const;

    std::vector<uint8_t> dispatch(Request& request);
    std::vector<uint8_t> lookup(Request&);
    std::vector<uint8_t> setAttributes(Request&);
    std::vector<uint8_t> readLink(Request&);
    std::vector<uint8_t> makeNode(Request&);
    std::vector<uint8_t> makeDirectory(Request&);
    std::vector<uint8_t> remove(Request&, bool directory);
    std::vector<uint8_t> rename(Request&, bool withFlags);
    std::vector<uint8_t> open(Request&);
    std::vector<uint8_t> create(Request&);
    std::vector<uint8_t> read(Request&);
    std::vector<uint8_t> write(Request&);
    std::vector<uint8_t> statFileSystem(Request&);
    std::vector<uint8_t> openDirectory(Request&);
    std::vector<uint8_t> readDirectory(Request&, bool plus);
    std::vector<uint8_t> entryReply(Request&, const std::string& path);

    std::map<std::string, Folder> m_folders;
    std::vector<std::string> m_folderOrder;
    std::map<uint64_t, Node> m_nodes;
    std::map<std::string, uint64_t> m_nodeIDs;
    uint64_t m_nextNode = 2;
    std::map<uint64_t, OpenFile> m_files;
    std::map<uint64_t, OpenDirectory> m_directories;
    std::map<std::string, size_t> m_handlesPerShare;
    uint64_t m_nextHandle = 1;
};

}  // namespace korvane
