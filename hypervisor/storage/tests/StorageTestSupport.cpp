#include "hypervisor/storage/tests/StorageTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace korvane::test {

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-storage-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool haveQemuImg() {
    static const bool present = run("qemu-img --version").status == 0;
    return present;
}

std::vector<uint8_t> readFile(const std::string& path, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length, 0);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    ssize_t n = pread(fd, bytes.data(), length, off_t(offset));
    ::close(fd);
    if (n < 0) throw std::runtime_error("cannot read " + path);
    bytes.resize(size_t(n));
    return bytes;
}

void writeFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
    ::close(fd);
    if (n != ssize_t(bytes.size())) throw std::runtime_error("cannot write " + path);
}

uint64_t fileSize(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return 0;
    return uint64_t(status.st_size);
}

void putBE(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[offset + size_t(i)] = uint8_t(value >> (8 * (width - 1 - i)));
}

uint64_t getBE(const std::vector<uint8_t>& bytes, size_t offset, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes[offset + size_t(i)];
    return value;
}

int openDescriptorCount() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return -1;
    while (readdir(folder)) ++count;
    closedir(folder);
    return count;
}

FaultyStorage::FaultyStorage(const std::string& path) : m_file(path, QCOW2File::Creation::openExisting) {}

bool FaultyStorage::fails(int& counter) {
    if (counter < 0) return false;
    if (counter == 0) {
        if (!failForever) counter = -1;
        errno = EIO;
        return true;
    }
    --counter;
    return false;
}

int64_t FaultyStorage::read(void* into, int64_t length, uint64_t offset) { return m_file.read(into, length, offset); }

bool FaultyStorage::write(const void* from, int64_t length, uint64_t offset) {
    writes.emplace_back(offset, uint64_t(length));
    if (fails(writesUntilFailure)) return false;
    return m_file.write(from, length, offset);
}

int64_t FaultyStorage::readVector(const iovec* buffers, int count, uint64_t offset) {
    return m_file.readVector(buffers, count, offset);
}

bool FaultyStorage::writeVector(const iovec* buffers, int count, uint64_t offset) {
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) total += buffers[i].iov_len;
    writes.emplace_back(offset, total);
    if (fails(writesUntilFailure)) return false;
    return m_file.writeVector(buffers, count, offset);
}

bool FaultyStorage::discard(uint64_t offset, uint64_t length) {
    if (discardFails) return false;
    return m_file.discard(offset, length);
}

bool FaultyStorage::flush() {
    ++flushCount;
    if (fails(flushesUntilFailure)) return false;
    return m_file.flush();
}

bool FaultyStorage::barrier() {
    ++barrierCount;
    return m_file.barrier();
}

bool FaultyStorage::truncate(uint64_t length) { return m_file.truncate(length); }

}  // namespace korvane::test
