#pragma once
// Helpers of the storage tests: a private scratch folder, running the qemu-img checker, raw
// file access beside the engine, and a storage that fails on request.
#include "hypervisor/storage/QCOW2File.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    std::string path(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};
CommandResult run(const std::string& command);
bool haveQemuImg();
#define REQUIRE_QEMU_IMG() \
    if (!::korvane::test::haveQemuImg()) GTEST_SKIP() << "qemu-img is not installed (scripts/setup installs it)"

std::vector<uint8_t> readFile(const std::string& path, uint64_t offset, uint64_t length);
void writeFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
uint64_t fileSize(const std::string& path);
void putBE(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, int width);
uint64_t getBE(const std::vector<uint8_t>& bytes, size_t offset, int width);
int openDescriptorCount();

// A QCOW2File whose operations can be made to fail: each counter, when it reaches zero, fails
// that call (and every later one while failForever is set).
class FaultyStorage final : public QCOW2Storage {
public:
    explicit FaultyStorage(const std::string& path);
    uint64_t size() const override { return m_file.size(); }
    int64_t read(void* into, int64_t length, uint64_t offset) override;
    bool write(const void* from, int64_t length, uint64_t offset) override;
    int64_t readVector(const iovec* buffers, int count, uint64_t offset) override;
    bool writeVector(const iovec* buffers, int count, uint64_t offset) override;
    bool discard(uint64_t offset, uint64_t length) override;
    bool flush() override;
    bool barrier() override;
    bool truncate(uint64_t length) override;
    void close() override { m_file.close(); }

    int writesUntilFailure = -1;
    int flushesUntilFailure = -1;
    bool discardFails = false;
    bool failForever = false;
    int flushCount = 0;
    int barrierCount = 0;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // (offset, length) of every write

private:
    bool fails(int& counter);
    QCOW2File m_file;
};

}  // namespace korvane::test
