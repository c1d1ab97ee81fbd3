#include "hypervisor/virtio/FUSEServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Little-endian request and reply helpers.
struct Bytes {
    std::vector<uint8_t> data;
    Bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) data.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes& text(const std::string& s, bool terminated = true) {
        data.insert(data.end(), s.begin(), s.end());
        if (terminated) data.push_back(0);
        return *this;
    }
    Bytes& zeros(size_t n) {
        data.resize(data.size() + n, 0);
        return *this;
    }
};

std::vector<uint8_t> request(uint32_t opcode, uint64_t node, const Bytes& args = {}, uint64_t unique = 77) {
    Bytes b;
    b.u32(uint32_t(40 + args.data.size())).u32(opcode).u64(unique).u64(node).u32(0).u32(0).u32(0).u32(0);
    b.data.insert(b.data.end(), args.data.begin(), args.data.end());
    return b.data;
}

uint64_t read64(const std::vector<uint8_t>& v, size_t at) {
    uint64_t x = 0;
    std::memcpy(&x, v.data() + at, 8);
    return x;
}
uint32_t read32(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x = 0;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}
int error(const std::vector<uint8_t>& reply) { return -int32_t(read32(reply, 4)); }

class Shares : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvane-fuse-XXXXXX";
        m_top = ::mkdtemp(pattern);
        for (const char* d : {"docs", "other", "ro", "outside"}) fs::create_directory(m_top / d);
        std::ofstream(m_top / "docs" / "file.txt") << "0123456789";
        std::ofstream(m_top / "ro" / "keep.txt") << "keep";
        std::ofstream(m_top / "outside" / "secret") << "SECRET";
        server = std::make_unique<FUSEServer>(std::vector<FolderShare>{
            {"Docs", (m_top / "docs").string(), false, false},
            {"docs", (m_top / "other").string(), false, false},
            {"A/B", (m_top / "other").string(), false, false},
            {"Docs", (m_top / "ro").string(), true, false},
            {"RO", (m_top / "ro").string(), true, true},
            {"Same", (m_top / "docs").string(), false, false},
            {"Missing", (m_top / "nowhere").string(), false, false},
        });
    }
    void TearDown() override { fs::remove_all(m_top); }

    std::vector<uint8_t> call(uint32_t opcode, uint64_t node, const Bytes& args = {}) {
        return server->handle(request(opcode, node, args));
    }
    uint64_t lookup(uint64_t parent, const std::string& name) {
        auto reply = call(1, parent, Bytes().text(name));
        EXPECT_EQ(error(reply), 0) << name;
        return reply.size() >= 24 ? read64(reply, 16) : 0;
    }
    uint64_t open(uint64_t node, uint32_t flags) {
        auto reply = call(14, node, Bytes().u32(flags).u32(0));
        EXPECT_EQ(error(reply), 0);
        return reply.size() >= 24 ? read64(reply, 16) : 0;
    }

    fs::path m_top;
    std::unique_ptr<FUSEServer> server;
};

TEST_F(Shares, FramingInitAndUnservedOpcodes) {
    std::vector<uint8_t> short39(39, 0);
    EXPECT_TRUE(server->handle(short39).empty());
    auto root = call(3, 1);
    ASSERT_EQ(root.size(), 16u + 104u);
    EXPECT_EQ(read32(root, 0), 120u);
    EXPECT_EQ(read64(root, 8), 77u) << "unique copied";
    EXPECT_EQ(read64(root, 16 + 16), 1u) << "root inode";
    EXPECT_EQ(read32(root, 16 + 16 + 60), uint32_t(S_IFDIR | 0555));

    auto init = call(26, 0, Bytes().u32(7).u32(38).u32(0x20000).u32(0xFFFFFFFF));
    ASSERT_EQ(init.size(), 16u + 64u);
    EXPECT_EQ(read32(init, 16), 7u);
    EXPECT_EQ(read32(init, 20), 31u);
    EXPECT_EQ(read32(init, 24), 0x20000u);
    EXPECT_EQ(read32(init, 28), 0x402021u);
    EXPECT_EQ(read32(init, 36), 1048576u);
    EXPECT_EQ(error(call(26, 0, Bytes().u32(7).u32(38))), EINVAL);
    for (uint32_t opcode : {0u, 6u, 7u, 13u, 21u, 22u, 43u, 46u, 1000u}) EXPECT_EQ(error(call(opcode, 1)), 38) << opcode;
    for (uint32_t opcode : {2u, 36u, 42u}) EXPECT_TRUE(call(opcode, 1).empty()) << opcode;
    for (uint32_t opcode : {25u, 30u, 34u, 38u}) EXPECT_EQ(call(opcode, 1).size(), 16u) << opcode;
}

TEST_F(Shares, ConfigurationAndNames) {
    EXPECT_EQ(server->folderOrder(), (std::vector<std::string>{"Docs", "docs", "RO", "Same", "Missing"}));
    EXPECT_EQ(server->shareName("DOCS"), "Docs");
    EXPECT_EQ(server->shareName("docs"), "docs");
    EXPECT_EQ(server->shareName("nope"), std::nullopt);
    const struct { std::string name; int error; } cases[] = {
        {std::string(255, 'n'), ENOENT}, {std::string(256, 'n'), ENAMETOOLONG}, {"a/b", EINVAL},
        {"", EINVAL},                    {".", EINVAL},                         {"..", EINVAL},
    };
    uint64_t docs = lookup(1, "Docs");
    for (const auto& c : cases) {
        auto path = server->childPath(docs, c.name);
        if (c.error == ENOENT) {  // accepted: only the lookup fails later
            EXPECT_EQ(std::get<std::string>(path), "Docs/" + c.name);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<FUSEServer::Error>(path)) << c.name;
        EXPECT_EQ(std::get<FUSEServer::Error>(path).number, c.error) << c.name.size();
    }
    EXPECT_EQ(error(call(1, docs, Bytes().text(std::string(255, 'n')))), ENOENT);
    // ".." of a share is the root; "." raises the node's own count.
    auto up = call(1, docs, Bytes().text(".."));
    EXPECT_EQ(read64(up, 16), 1u);
    lookup(docs, ".");
    EXPECT_EQ(server->nodes().at(docs).lookups, 2u);
    EXPECT_EQ(error(call(1, 1, Bytes().text("Missing"))), ENOENT);
}

TEST_F(Shares, ForgetAndResetKeepCounters) {
    uint64_t docs = lookup(1, "Docs");
    uint64_t file = lookup(docs, "file.txt");
    lookup(docs, "file.txt");
    call(2, file, Bytes().u32(1));  // 4 bytes of arguments: one lookup
    EXPECT_EQ(server->nodes().at(file).lookups, 1u);
    call(2, 1, Bytes().u64(100));
    call(2, 12345, Bytes().u64(1));
    EXPECT_TRUE(server->nodes().count(1));
    call(42, 0, Bytes().u32(3).u32(0).u64(file).u64(5).u64(docs).u64(1));  // room for two of three
    EXPECT_FALSE(server->nodes().count(file));
    EXPECT_FALSE(server->nodes().count(docs));
    uint64_t handle = open(lookup(1, "Docs"), O_RDONLY);
    uint64_t nextNode = server->nextNode(), nextHandle = server->nextHandle();
    server->reset();
    EXPECT_EQ(server->openFileCount(), 0u);
    EXPECT_EQ(server->nodes().size(), 1u);
    EXPECT_EQ(lookup(1, "Docs"), nextNode);
    EXPECT_GT(open(lookup(1, "Docs"), O_RDONLY), handle);
    EXPECT_EQ(server->nextHandle(), nextHandle + 1);
}

TEST_F(Shares, ReadWriteAndSetAttributes) {
    uint64_t docs = lookup(1, "Docs");
    uint64_t file = lookup(docs, "file.txt");
    uint64_t fh = open(file, O_RDWR);
    auto read = call(15, file, Bytes().u64(fh).u64(2).u32(4194304).u32(0));
    EXPECT_EQ(std::string(read.begin() + 16, read.end()), "23456789");
    EXPECT_EQ(read32(read, 0), 24u);
    EXPECT_EQ(error(call(15, file, Bytes().u64(999).u64(0).u32(10).u32(0))), EBADF);
    EXPECT_EQ(error(call(15, file, Bytes().u64(fh))), EBADF);
    auto write = call(16, file, Bytes().u64(fh).u64(0).u32(100).u32(0).u64(0).u32(0).u32(0).text(std::string(60, 'w'), false));
    EXPECT_EQ(read32(write, 16), 60u);
    EXPECT_EQ(fs::file_size(m_top / "docs" / "file.txt"), 60u);

    // Mode, size through the handle, then times; uid alone changes nothing.
    auto setattr = [&](uint32_t valid, uint64_t size, uint32_t mode, uint64_t mtime) {
        Bytes b;
        b.u32(valid).u32(0).u64(fh).u64(size).u64(0).u64(0).u64(mtime).u64(0).u32(0).u32(0).u32(0).u32(mode).u32(0).u32(0).u32(0).u32(0);
        return call(4, file, b);
    };
    EXPECT_EQ(error(setattr(1 | 8 | 64, 5, 0100600, 0)), 0);
    struct stat st {};
    ::stat((m_top / "docs" / "file.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 5);
    auto reply = setattr(32, 0, 0, 1234567);
    ASSERT_EQ(reply.size(), 16u + 104u);
    EXPECT_EQ(read64(reply, 16 + 16 + 32), 1234567u) << "mtime in the attribute reply";
    EXPECT_EQ(error(setattr(2, 0, 0, 0)), 0);
    auto shortArgs = call(4, file, Bytes().zeros(87));
    EXPECT_EQ(error(shortArgs), EINVAL);
    EXPECT_EQ(error(call(18, file, Bytes().u64(fh))), 0);
    EXPECT_EQ(error(call(18, file, Bytes().u64(fh))), 0) << "releasing twice is harmless";
    EXPECT_EQ(server->openFileCount(), 0u);
}

TEST_F(Shares, ReadOnlyRules) {
    uint64_t ro = lookup(1, "RO");
    uint64_t keep = lookup(ro, "keep.txt");
    EXPECT_EQ(error(call(14, keep, Bytes().u32(O_RDONLY))), 0);
    EXPECT_EQ(error(call(14, keep, Bytes().u32(O_RDONLY | O_TRUNC))), EACCES);
    EXPECT_EQ(error(call(14, keep, Bytes().u32(O_WRONLY))), EACCES);
    EXPECT_EQ(error(call(14, 1, Bytes().u32(O_RDONLY))), EISDIR);
    EXPECT_EQ(error(call(35, ro, Bytes().u32(O_WRONLY).u32(0644).u32(0).u32(0).text("new"))), EACCES);
    EXPECT_EQ(error(call(9, ro, Bytes().u32(0755).u32(0).text("dir"))), EACCES);
    EXPECT_EQ(error(call(8, ro, Bytes().u32(0644).u32(0).u32(0).u32(0).text("node"))), EACCES);
    EXPECT_EQ(error(call(4, keep, Bytes().u32(1).zeros(84))), EACCES);
    EXPECT_EQ(error(call(12, ro, Bytes().u64(ro).text("keep.txt").text("moved"))), EACCES);
    // This share lets the guest delete.
    EXPECT_EQ(error(call(10, ro, Bytes().text("keep.txt"))), 0);
    EXPECT_FALSE(fs::exists(m_top / "ro" / "keep.txt"));
}

TEST_F(Shares, CreateMakeRenameAndRemove) {
    uint64_t docs = lookup(1, "Docs");
    auto created = call(35, docs, Bytes().u32(O_RDWR | O_EXCL).u32(0640).u32(0).u32(0).text("made.txt"));
    ASSERT_EQ(created.size(), 16u + 144u);
    EXPECT_EQ(read32(created, 16 + 40 + 60) & 07777, 0640u);
    EXPECT_EQ(error(call(35, docs, Bytes().u32(O_RDWR | O_EXCL).u32(0640).u32(0).u32(0).text("made.txt"))), EEXIST);
    EXPECT_EQ(error(call(35, docs, Bytes().zeros(16))), EINVAL);
    auto fifo = call(8, docs, Bytes().u32(S_IFIFO | 0600).u32(0).u32(0).u32(0).text("pipe"));
    EXPECT_EQ(error(fifo), 0);
    EXPECT_TRUE(fs::is_regular_file(m_top / "docs" / "pipe")) << "always an empty regular file";
    uint64_t dir = read64(call(9, docs, Bytes().u32(0755).u32(0).text("dir")), 16);
    uint64_t inner = read64(call(35, dir, Bytes().u32(O_WRONLY).u32(0644).u32(0).u32(0).text("inner")), 16);
    EXPECT_EQ(error(call(12, docs, Bytes().u64(docs).text("dir").text("moved"))), 0);
    EXPECT_EQ(server->nodes().at(inner).path, "Docs/moved/inner");
    EXPECT_EQ(error(call(3, inner)), 0) << "the moved node still finds its file";
    EXPECT_EQ(error(call(45, docs, Bytes().u64(docs).u32(1).u32(0).text("pipe").text("made.txt"))), EEXIST);
    // Across shares: different folders refuse, the same folder under two names works.
    uint64_t other = lookup(1, "docs");
    uint64_t same = lookup(1, "Same");
    EXPECT_EQ(error(call(12, docs, Bytes().u64(other).text("pipe").text("p"))), EXDEV);
    EXPECT_EQ(error(call(12, docs, Bytes().u64(same).text("pipe").text("p2"))), 0);
    EXPECT_TRUE(fs::exists(m_top / "docs" / "p2"));
    EXPECT_EQ(error(call(12, docs, Bytes().u64(docs))), EINVAL);
    EXPECT_EQ(error(call(11, docs, Bytes().text("moved"))), ENOTEMPTY);
    EXPECT_EQ(error(call(10, docs, Bytes().text("nothing"))), ENOENT);
    // Removing a share's own folder is refused.
    EXPECT_NE(error(call(11, 1, Bytes().text("Docs"))), 0);
    EXPECT_TRUE(fs::exists(m_top / "docs"));
}

TEST_F(Shares, DirectoryListings) {
    uint64_t rootHandle = read64(call(27, 1), 16);
    auto plain = call(28, 1, Bytes().u64(rootHandle).u64(0).u32(4096).u32(0));
    std::vector<std::string> names;
    for (size_t at = 16; at < plain.size();) {
        uint32_t length = read32(plain, at + 16);
        names.emplace_back(plain.begin() + std::ptrdiff_t(at + 24), plain.begin() + std::ptrdiff_t(at + 24 + length));
        at += (24 + length + 7) & ~size_t(7);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Docs", "docs", "RO", "Same", "Missing"}));
    auto plus = call(44, 1, Bytes().u64(rootHandle).u64(0).u32(65536).u32(0));
    size_t entries = 0;
    for (size_t at = 16; at < plus.size(); ++entries) {
        uint32_t length = read32(plus, at + 128 + 16);
        at += 128 + ((24 + length + 7) & ~size_t(7));
    }
    EXPECT_EQ(entries, 4u) << "a share whose folder is missing is left out of READDIRPLUS";
    EXPECT_EQ(call(28, 1, Bytes().u64(rootHandle).u64(0).u32(20).u32(0)).size(), 16u) << "first entry does not fit";
    EXPECT_EQ(call(28, 1, Bytes().u64(rootHandle).u64(9).u32(4096).u32(0)).size(), 16u);
    EXPECT_EQ(error(call(28, 1, Bytes().u64(rootHandle + 100).u64(0).u32(4096).u32(0))), EBADF);
    EXPECT_EQ(error(call(29, 1, Bytes().u64(rootHandle))), 0);
    EXPECT_EQ(error(call(28, 1, Bytes().u64(rootHandle).u64(0).u32(4096).u32(0))), EBADF);
}

TEST_F(Shares, HandlesPerShareAreBounded) {
    uint64_t docs = lookup(1, "Docs");
    uint64_t file = lookup(docs, "file.txt");
    std::vector<uint64_t> handles;
    for (size_t i = 0; i < FUSEServer::maximumHandlesPerShare; ++i) handles.push_back(open(file, O_RDONLY));
    EXPECT_EQ(error(call(14, file, Bytes().u32(O_RDONLY))), EMFILE);
    EXPECT_EQ(error(call(27, docs)), EMFILE);
    uint64_t other = lookup(1, "docs");
    EXPECT_EQ(error(call(27, other)), 0) << "other shares are not affected";
    call(18, file, Bytes().u64(handles.back()));
    EXPECT_EQ(error(call(14, file, Bytes().u32(O_RDONLY))), 0);
}

TEST_F(Shares, LinksSwappedInCannotReachOutside) {
    fs::create_directory(m_top / "docs" / "d");
    std::ofstream(m_top / "docs" / "d" / "secret") << "inside";
    uint64_t docs = lookup(1, "Docs");
    uint64_t d = lookup(docs, "d");
    uint64_t secret = lookup(d, "secret");
    fs::rename(m_top / "docs" / "d", m_top / "docs" / "d-old");
    fs::create_directory_symlink(m_top / "outside", m_top / "docs" / "d");
    // Old nodes now name a path through the link.
    EXPECT_NE(error(call(3, secret)), 0);
    EXPECT_NE(error(call(14, secret, Bytes().u32(O_RDONLY))), 0);
    EXPECT_NE(error(call(4, secret, Bytes().u32(1 | 8).zeros(64).u32(0777).zeros(16))), 0);
    EXPECT_NE(error(call(27, d)), 0);
    EXPECT_EQ(error(call(1, d, Bytes().text("secret"))), EACCES) << "names below a link out are refused";
    EXPECT_NE(error(call(5, d)), ENOENT) << "the link itself reads as a link";
    struct stat st {};
    ::stat((m_top / "outside" / "secret").c_str(), &st);
    EXPECT_NE(st.st_mode & 07777, 0777u);
    EXPECT_EQ(fs::file_size(m_top / "outside" / "secret"), 6u);
}

TEST(FUSEServer, HostErrorsPassThrough) {
    const struct { int host, guest; } cases[] = {
        {EROFS, EACCES}, {11, 11}, {35, 35}, {ENOTEMPTY, ENOTEMPTY}, {EOPNOTSUPP, EOPNOTSUPP}, {0, EIO}, {-3, EIO}, {5000, EIO},
    };
    for (const auto& c : cases) EXPECT_EQ(FUSEServer::guestErrno(c.host), c.guest) << c.host;
}

}  // namespace
}  // namespace korvane
