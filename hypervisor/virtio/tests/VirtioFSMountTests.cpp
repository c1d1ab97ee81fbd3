// The shared-folder device mounted for real: the kernel's FUSE client sends its requests through
// /dev/fuse, a small bridge puts each one into a descriptor chain in fake guest RAM, notifies the
// device's request queue and hands the answer from the used ring back to the kernel.
#include "hypervisor/virtio/VirtioFS.h"
#include "hypervisor/virtio/tests/FakeGuest.h"
#include "hypervisor/virtio/tests/VirtioDriver.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeGuest;
using testing::ramBase;
using testing::VirtioDriver;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class MountedShares : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting through /dev/fuse needs root";
        m_fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (m_fuse < 0) GTEST_SKIP() << "/dev/fuse is not available: " << std::strerror(errno);
        char pattern[] = "/tmp/korvane-virtiofs-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        m_top = pattern;
        for (const char* d : {"share", "readonly", "outside", "mnt"}) fs::create_directory(m_top / d);
        spit(m_top / "readonly" / "notes.txt", "read me");
        spit(m_top / "outside" / "secret", "SECRET");

        std::vector<FolderShare> shares = {{"Docs", (m_top / "share").string(), false, false},
                                           {"RO", (m_top / "readonly").string(), true, false}};
        m_device = std::make_unique<VirtioFS>(m_guest.memory(), "Brisel", shares);
        m_device->setInterrupt = [this](bool level) {
            if (!level) return;
            std::lock_guard guard(m_mutex);
            m_interrupts.notify_all();
        };
        VirtioDriver driver(*m_device, m_guest);
        m_queues = driver.start(8);

        std::string options = "fd=" + std::to_string(m_fuse) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("brisel", mnt().c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            int error = errno;
            ::close(m_fuse);
            m_fuse = -1;
            GTEST_SKIP() << "the kernel refused the FUSE mount: " << std::strerror(error);
        }
        m_mounted = true;
        m_bridge = std::thread([this] { bridge(); });
    }

    void TearDown() override {
        if (m_mounted) ::umount2(mnt().c_str(), MNT_DETACH);
        if (m_bridge.joinable()) m_bridge.join();
        if (m_fuse >= 0) ::close(m_fuse);
        m_device.reset();
        if (!m_top.empty()) fs::remove_all(m_top);
    }

    // Moves one request at a time: request readable (header, arguments), reply writable (header, body).
    void bridge() {
        std::vector<uint8_t> buffer((1 << 20) + (64 << 10));
        const Virtqueue& q = m_queues[1];
        const uint64_t request = ramBase + 0x100000, reply = ramBase + 0x400000;
        VirtioDriver driver(*m_device, m_guest);
        for (;;) {
            ssize_t n = ::read(m_fuse, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
                return;  // ENODEV: unmounted
            }
            m_guest.write(request, std::span(buffer.data(), size_t(n)));
            uint32_t header = uint32_t(std::min<ssize_t>(n, 40));
            m_guest.setDescriptor(q, 0, {request, header, uint16_t(n > 40 ? DescriptorNext : 0), 1});
            uint16_t replyHead = n > 40 ? 2 : 1;
            if (n > 40) m_guest.setDescriptor(q, 1, {request + 40, uint32_t(n - 40), DescriptorNext, replyHead});
            else m_guest.setDescriptor(q, 0, {request, header, DescriptorNext, replyHead});
            m_guest.setDescriptor(q, replyHead, {reply, 16, uint16_t(DescriptorWrite | DescriptorNext), uint16_t(replyHead + 1)});
            m_guest.setDescriptor(q, uint16_t(replyHead + 1), {reply + 16, (1 << 20) + 4096, DescriptorWrite, 0});
            uint16_t expected = uint16_t(m_guest.usedIndex(q) + 1);
            m_guest.offer(q, 0);
            driver.notify(1);
            {
                std::unique_lock lock(m_mutex);
                m_interrupts.wait_for(lock, std::chrono::seconds(20), [&] { return m_guest.usedIndex(q) == expected; });
            }
            uint32_t length = m_guest.used(q, uint16_t(expected - 1)).length;
            if (length == 0) continue;  // FORGET and friends have no answer
            auto answer = m_guest.read(reply, length);
            (void)!::write(m_fuse, answer.data(), answer.size());
        }
    }

    fs::path mnt() const { return m_top / "mnt"; }
    fs::path share() const { return m_top / "share"; }
    fs::path docs() const { return mnt() / "Docs"; }
    fs::path ro() const { return mnt() / "RO"; }

    FakeGuest m_guest{16 << 20};
    std::unique_ptr<VirtioFS> m_device;
    std::vector<Virtqueue> m_queues;
    std::mutex m_mutex;
    std::condition_variable m_interrupts;
    fs::path m_top;
    int m_fuse = -1;
    bool m_mounted = false;
    std::thread m_bridge;
};

TEST_F(MountedShares, CreateWriteReadRenameTruncateUnlink) {
    // Create and write through the mount; the host file holds the bytes.
    spit(docs() / "hello.txt", "hello, guest");
    EXPECT_EQ(slurp(share() / "hello.txt"), "hello, guest");
    EXPECT_EQ(slurp(docs() / "hello.txt"), "hello, guest");

    // A file larger than one transfer, written and read at offsets.
    std::string big(3 * (1 << 20) + 123, '\0');
    std::mt19937 random(7);
    for (char& c : big) c = char(random());
    spit(docs() / "big.bin", big);
    EXPECT_EQ(slurp(share() / "big.bin"), big);
    EXPECT_EQ(slurp(docs() / "big.bin"), big);
    int fd = ::open((docs() / "big.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char chunk[5] = {};
    EXPECT_EQ(::pwrite(fd, "XYZ", 3, 1 << 20), 3);
    EXPECT_EQ(::pread(fd, chunk, 4, (1 << 20) - 1), 4);
    EXPECT_EQ(std::string(chunk, 4), std::string(1, big[(1 << 20) - 1]) + "XYZ");
    ::close(fd);

    struct stat st {};
    ASSERT_EQ(::stat((docs() / "big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(big.size()));
    EXPECT_TRUE(S_ISREG(st.st_mode));

    fs::create_directory(docs() / "folder");
    EXPECT_TRUE(fs::is_directory(share() / "folder"));
    fs::rename(docs() / "hello.txt", docs() / "folder" / "moved.txt");
    EXPECT_FALSE(fs::exists(share() / "hello.txt"));
    EXPECT_EQ(slurp(share() / "folder" / "moved.txt"), "hello, guest");
    fs::rename(docs() / "folder", docs() / "renamed");
    EXPECT_EQ(slurp(docs() / "renamed" / "moved.txt"), "hello, guest") << "nodes below a renamed folder move";

    ASSERT_EQ(::truncate((docs() / "big.bin").c_str(), 10), 0);
    EXPECT_EQ(fs::file_size(share() / "big.bin"), 10u);
    EXPECT_EQ(fs::file_size(docs() / "big.bin"), 10u);

    fs::remove(docs() / "big.bin");
    EXPECT_FALSE(fs::exists(share() / "big.bin"));
    EXPECT_FALSE(fs::exists(docs() / "big.bin"));
    EXPECT_NE(::rmdir((docs() / "renamed").c_str()), 0) << "not empty";
    EXPECT_EQ(errno, ENOTEMPTY);
    fs::remove(docs() / "renamed" / "moved.txt");
    EXPECT_EQ(::rmdir((docs() / "renamed").c_str()), 0);
    EXPECT_FALSE(fs::exists(share() / "renamed"));
}

TEST_F(MountedShares, ReaddirAndStat) {
    spit(share() / "a.txt", "a");
    spit(share() / ".hidden", "h");
    fs::create_directory(share() / "sub");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(docs())) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", ".hidden", "sub"}));
    std::set<std::string> roots;
    for (const auto& entry : fs::directory_iterator(mnt())) roots.insert(entry.path().filename());
    EXPECT_EQ(roots, (std::set<std::string>{"Docs", "RO"}));

    struct stat host {}, guest {};
    ASSERT_EQ(::stat((share() / "a.txt").c_str(), &host), 0);
    ASSERT_EQ(::stat((docs() / "a.txt").c_str(), &guest), 0);
    EXPECT_EQ(guest.st_ino, host.st_ino);
    EXPECT_EQ(guest.st_size, 1);
    EXPECT_EQ(guest.st_mtim.tv_sec, host.st_mtim.tv_sec);
    EXPECT_EQ(guest.st_mode, host.st_mode);
    ASSERT_EQ(::stat(mnt().c_str(), &guest), 0);
    EXPECT_EQ(guest.st_mode, S_IFDIR | 0555u);
    EXPECT_NE(::stat((mnt() / "Nope").c_str(), &guest), 0);
    EXPECT_EQ(errno, ENOENT);
    // Names at the root resolve ignoring case.
    EXPECT_EQ(slurp(mnt() / "docs" / "a.txt"), "a");
}

TEST_F(MountedShares, Permissions) {
    spit(docs() / "p.txt", "p");
    ASSERT_EQ(::chmod((docs() / "p.txt").c_str(), 0640), 0);
    struct stat st {};
    ASSERT_EQ(::stat((share() / "p.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((docs() / "p.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    struct timespec times[2] = {{1000000, 5}, {2000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (docs() / "p.txt").c_str(), times, 0), 0);
    ASSERT_EQ(::stat((share() / "p.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000);
}

TEST_F(MountedShares, SymbolicLinks) {
    spit(share() / "target.txt", "through the link");
    fs::create_symlink("target.txt", share() / "link");
    struct stat st {};
    ASSERT_EQ(::lstat((docs() / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(docs() / "link"), "target.txt");
    EXPECT_EQ(slurp(docs() / "link"), "through the link");
    // Making links is not among the served operations.
    EXPECT_NE(::symlink("target.txt", (docs() / "made").c_str()), 0);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_FALSE(fs::exists(fs::symlink_status(share() / "made")));
}

TEST_F(MountedShares, ReadOnlyShareRefusesEveryWrite) {
    EXPECT_EQ(slurp(ro() / "notes.txt"), "read me");
    const struct { const char* name; std::function<int()> call; int error = EACCES; } cases[] = {
        {"open for writing", [&] { return ::open((ro() / "notes.txt").c_str(), O_WRONLY); }},
        {"open with truncation", [&] { return ::open((ro() / "notes.txt").c_str(), O_RDONLY | O_TRUNC); }},
        {"create", [&] { return ::open((ro() / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"mkdir", [&] { return ::mkdir((ro() / "dir").c_str(), 0755); }},
        {"unlink", [&] { return ::unlink((ro() / "notes.txt").c_str()); }},
        {"rename", [&] { return ::rename((ro() / "notes.txt").c_str(), (ro() / "other").c_str()); }},
        {"chmod", [&] { return ::chmod((ro() / "notes.txt").c_str(), 0777); }},
        {"truncate", [&] { return ::truncate((ro() / "notes.txt").c_str(), 0); }},
        {"rename into it", [&] { spit(docs() / "x", "x"); return ::rename((docs() / "x").c_str(), (ro() / "x").c_str()); }},
        {"create at the root", [&] { return ::open((mnt() / "top.txt").c_str(), O_CREAT | O_WRONLY, 0644); }, ENOENT},
        {"mkdir at the root", [&] { return ::mkdir((mnt() / "top").c_str(), 0755); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        int result = c.call();
        EXPECT_LT(result, 0);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        if (result >= 0) ::close(result);
    }
    EXPECT_EQ(slurp(m_top / "readonly" / "notes.txt"), "read me");
    EXPECT_FALSE(fs::exists(m_top / "readonly" / "new.txt"));
    EXPECT_FALSE(fs::exists(m_top / "readonly" / "x"));
}

TEST_F(MountedShares, SymlinkRenamedIntoPlaceCannotEscape) {
    fs::create_directory(share() / "d");
    spit(share() / "d" / "f", "inside");
    EXPECT_EQ(slurp(docs() / "d" / "f"), "inside");  // the guest now holds nodes for d and d/f
    struct stat before {};
    ASSERT_EQ(::stat((m_top / "outside" / "secret").c_str(), &before), 0);

    // Behind the guest's back a link to a folder outside the share takes d's place.
    spit(m_top / "outside" / "f", "SECRET");
    fs::rename(share() / "d", share() / "d-old");
    fs::create_directory_symlink("../outside", share() / "link-being-made");
    fs::rename(share() / "link-being-made", share() / "d");

    std::string seen = slurp(docs() / "d" / "f");
    EXPECT_NE(seen, "SECRET");
    int fd = ::open((docs() / "d" / "f").c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(slurp(m_top / "outside" / "f"), "SECRET") << "the outside file was not truncated";
    ::chmod((docs() / "d" / "f").c_str(), 0600);
    ::chmod((docs() / "d").c_str(), 0600);
    struct stat after {};
    ASSERT_EQ(::stat((m_top / "outside" / "f").c_str(), &after), 0);
    EXPECT_NE(after.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(m_top / "outside" / "made"));
    spit(docs() / "d" / "made", "x");
    EXPECT_FALSE(fs::exists(m_top / "outside" / "made"));
}

}  // namespace
}  // namespace korvane
