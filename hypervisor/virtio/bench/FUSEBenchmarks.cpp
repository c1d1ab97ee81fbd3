// FUSE read and write bandwidth through the virtio-fs device (request chain in guest RAM, server,
// reply copied back) against reading and writing the same file directly.
#include "hypervisor/virtio/FUSEServer.h"
#include "hypervisor/virtio/VirtioFS.h"
#include "hypervisor/virtio/tests/FakeGuest.h"
#include "hypervisor/virtio/tests/VirtioDriver.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeGuest;
using testing::ramBase;
using testing::VirtioDriver;

constexpr size_t fileSize = 64 << 20;
constexpr uint32_t chunk = 1 << 20;

struct Scratch {
    fs::path folder;
    Scratch() {
        char pattern[] = "/tmp/korvane-fuse-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::vector<char> bytes(fileSize, 'b');
        int fd = ::open((folder / "data").c_str(), O_WRONLY | O_CREAT, 0644);
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    }
    ~Scratch() { fs::remove_all(folder); }
};

std::vector<uint8_t> request(uint32_t opcode, uint64_t node, const std::vector<uint8_t>& args) {
    std::vector<uint8_t> r(40 + args.size(), 0);
    uint32_t length = uint32_t(r.size());
    std::memcpy(r.data(), &length, 4);
    std::memcpy(r.data() + 4, &opcode, 4);
    std::memcpy(r.data() + 16, &node, 8);
    std::copy(args.begin(), args.end(), r.begin() + 40);
    return r;
}
template <class... T>
std::vector<uint8_t> pack(T... values) {
    std::vector<uint8_t> out;
    (([&] {
         auto* p = reinterpret_cast<const uint8_t*>(&values);
         out.insert(out.end(), p, p + sizeof values);
     }()),
     ...);
    return out;
}

struct Mounted {
    Scratch scratch;
    FakeGuest guest{8 << 20};
    VirtioFS device{guest.memory(), "Brisel", {{"Share", scratch.folder.string(), false, false}}};
    std::vector<Virtqueue> queues = VirtioDriver(device, guest).start(16);
    uint64_t fh = 0;
    uint64_t node = 0;

    std::vector<uint8_t> call(const std::vector<uint8_t>& bytes, uint32_t replyRoom) {
        const Virtqueue& q = queues[1];
        const uint64_t in = ramBase + 0x100000, out = ramBase + 0x300000;
        guest.write(in, bytes);
        guest.setDescriptor(q, 0, {in, uint32_t(bytes.size()), DescriptorNext, 1});
        guest.setDescriptor(q, 1, {out, replyRoom, DescriptorWrite, 0});
        guest.offer(q, 0);
        device.writeBAR(4, 0x3004, 2, 1);
        device.onWork([](FUSEServer&) {});  // the request ran on the device's work queue
        return guest.read(out, guest.used(q, uint16_t(guest.usedIndex(q) - 1)).length);
    }
    Mounted() {
        auto share = call(request(1, 1, {'S', 'h', 'a', 'r', 'e', 0}), 4096);
        uint64_t shareNode = 0;
        if (share.size() >= 24) std::memcpy(&shareNode, share.data() + 16, 8);
        auto file = call(request(1, shareNode, {'d', 'a', 't', 'a', 0}), 4096);
        if (file.size() >= 24) std::memcpy(&node, file.data() + 16, 8);
        auto open = call(request(14, node, pack(uint32_t(O_RDWR), uint32_t(0))), 4096);
        if (open.size() >= 24) std::memcpy(&fh, open.data() + 16, 8);
    }
};

void fuseRead(benchmark::State& state) {
    Mounted m;
    if (m.fh == 0) state.SkipWithError("the file did not open through the device");
    uint64_t offset = 0;
    for (auto _ : state) {
        auto reply = m.call(request(15, m.node, pack(m.fh, offset, chunk, uint32_t(0))), chunk + 16);
        benchmark::DoNotOptimize(reply.data());
        offset = (offset + chunk) % fileSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}
BENCHMARK(fuseRead)->UseRealTime();

void fuseWrite(benchmark::State& state) {
    Mounted m;
    if (m.fh == 0) state.SkipWithError("the file did not open through the device");
    uint64_t offset = 0;
    std::vector<uint8_t> data(chunk, 'w');
    for (auto _ : state) {
        auto args = pack(m.fh, offset, chunk, uint32_t(0), uint64_t(0), uint32_t(0), uint32_t(0));
        args.insert(args.end(), data.begin(), data.end());
        auto reply = m.call(request(16, m.node, args), 4096);
        benchmark::DoNotOptimize(reply.data());
        offset = (offset + chunk) % fileSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}
BENCHMARK(fuseWrite)->UseRealTime();

void directRead(benchmark::State& state) {
    Scratch scratch;
    int fd = ::open((scratch.folder / "data").c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(chunk);
    uint64_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::pread(fd, buffer.data(), chunk, off_t(offset)));
        offset = (offset + chunk) % fileSize;
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}
BENCHMARK(directRead)->UseRealTime();

void directWrite(benchmark::State& state) {
    Scratch scratch;
    int fd = ::open((scratch.folder / "data").c_str(), O_WRONLY);
    std::vector<uint8_t> buffer(chunk, 'w');
    uint64_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::pwrite(fd, buffer.data(), chunk, off_t(offset)));
        offset = (offset + chunk) % fileSize;
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}
BENCHMARK(directWrite)->UseRealTime();

}  // namespace
}  // namespace korvane
