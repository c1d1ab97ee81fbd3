#include "hypervisor/engine/RAMImage.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/SaveProgress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace korvane {

namespace {

constexpr uint64_t blockSize = 16 * 1024;
constexpr uint64_t runLimit = 0x4000000;  // 64 MiB per write or read
constexpr uint64_t progressStep = 0x100000;
constexpr size_t maximumWorkers = 16;

bool isZero(const uint8_t* bytes, uint64_t length) {
    static const uint8_t zeros[blockSize] = {};
    return std::memcmp(bytes, zeros, length) == 0;
}

class File {
public:
    explicit File(int descriptor) : m_descriptor(descriptor) {}
    ~File() {
        if (m_descriptor >= 0) ::close(m_descriptor);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

void writeRun(int file, const uint8_t* bytes, uint64_t offset, uint64_t length) {
    while (length > 0) {
        ssize_t written = ::pwrite(file, bytes, length, off_t(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw EngineError::system("write RAM", written == 0 ? EIO : errno);
        bytes += written;
        offset += uint64_t(written);
        length -= uint64_t(written);
    }
}

}  // namespace

void saveRAM(const uint8_t* ram, uint64_t length, const std::filesystem::path& path, SaveProgress* progress) {
    File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0) throw EngineError::system("open " + path.string(), errno);
    if (::ftruncate(file.get(), off_t(length)) != 0) throw EngineError::system("ftruncate", errno);
    if (progress) progress->startRAM(int64_t(length));

    uint64_t offset = 0;
    while (offset < length) {
        uint64_t block = std::min(blockSize, length - offset);
        if (isZero(ram + offset, block)) {
            offset += block;
            if (progress && offset % progressStep == 0) progress->ramDone.store(int64_t(offset));
            continue;
        }
        uint64_t start = offset;
        offset += block;
        while (offset < length && offset - start < runLimit) {
            uint64_t next = std::min(blockSize, length - offset);
            if (isZero(ram + offset, next)) break;
            offset += next;
        }
        writeRun(file.get(), ram + start, start, offset - start);
        if (progress) progress->ramDone.store(int64_t(offset));
    }
    if (progress) {
        progress->ramDone.store(int64_t(length));
        progress->addStage(SaveProgress::Stage::syncing);
    }
    (void)::fsync(file.get());
}

void loadRAM(const std::filesystem::path& path, uint8_t* ram, uint64_t length, SaveProgress* progress) {
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw EngineError::system("open " + path.string(), errno);

    struct Chunk {
        uint64_t offset, length;
    };
    std::vector<Chunk> chunks;
    uint64_t total = 0;
    uint64_t position = 0;
    while (position < length) {
        off_t data = ::lseek(file.get(), off_t(position), SEEK_DATA);
        if (data < 0 || uint64_t(data) >= length) break;
        off_t hole = ::lseek(file.get(), data, SEEK_HOLE);
        uint64_t end = (hole < 0 || uint64_t(hole) > length) ? length : uint64_t(hole);
        for (uint64_t at = uint64_t(data); at < end; at += runLimit) {
            uint64_t size = std::min(runLimit, end - at);
            chunks.push_back({at, size});
            total += size;
        }
        position = end;
    }
    if (progress) progress->startRAM(int64_t(total));

    std::atomic<size_t> nextChunk{0};
    std::atomic<int> error{0};
    auto worker = [&] {
        while (error.load() == 0) {
            size_t index = nextChunk.fetch_add(1);
            if (index >= chunks.size()) return;
            uint64_t offset = chunks[index].offset, left = chunks[index].length;
            while (left > 0) {
                ssize_t got = ::pread(file.get(), ram + offset, left, off_t(offset));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    int expected = 0;
                    error.compare_exchange_strong(expected, got == 0 ? EIO : errno);
                    return;
                }
                offset += uint64_t(got);
                left -= uint64_t(got);
                if (progress) progress->ramDone.fetch_add(got);
            }
        }
    };
    size_t count = std::min(chunks.size(), maximumWorkers);
    std::vector<std::thread> workers;
    workers.reserve(count);
    for (size_t i = 0; i < count; ++i) workers.emplace_back(worker);
    for (auto& thread : workers) thread.join();
    if (error.load() != 0) throw EngineError::system("read RAM", error.load());
}

}  // namespace korvane
