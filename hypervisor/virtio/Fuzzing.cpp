#include "hypervisor/virtio/Fuzzing.h"

#include "hypervisor/virtio/FUSEServer.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace korvane {

namespace {

class EchoDevice final : public VirtioPCIDevice {
public:
    explicit EchoDevice(GuestMemory memory) : VirtioPCIDevice(1, 0x020000, 0, {256}, memory) {}
};

}  // namespace

void fuzzVirtqueue(std::span<const uint8_t> input) {
    if (input.size() < 4) return;
    constexpr uint64_t base = 0x40000000;
    std::vector<uint8_t> ram(64 << 10, 0);
    auto rest = input.subspan(4);
    std::memcpy(ram.data(), rest.data(), std::min(rest.size(), ram.size()));
    GuestMemory memory{base, ram.size(), ram.data()};
    EchoDevice device(memory);

    auto state = device.transportState();
    Virtqueue& q = state.queues[0];
    q.size = uint16_t(1u << (input[1] % 9));
    q.isEnabled = true;
    q.descriptorArea = base + uint64_t(input[0] % 16) * 0x1000 + (input[2] & 0x0F);
    q.driverArea = base + 0x10000 - 0x2000 + uint64_t(input[2] >> 4) * 64;
    q.deviceArea = base + 0x10000 - 0x1000 + (input[3] & 0x3F) * 8;
    if (input[3] & 0x80) q.deviceArea = base + ram.size() - 4;  // a used ring that does not fit
    q.lastAvailable = uint16_t(input[0] << 8 | input[1]);
    device.restoreTransportState(state);

    for (int i = 0; i < 4 * q.size; ++i) {
        std::optional<VirtioChain> chain;
        {
            std::lock_guard guard(device.lock);
            chain = device.queue(0);
        }
        if (!chain) continue;
        auto bytes = chain->gather(memory);
        device.complete(0, chain->head, chain->scatter(bytes, memory));
    }
}

void fuzzFUSERequest(std::span<const uint8_t> input) {
    // One scratch folder per process, removed when the process ends.
    struct Scratch {
        std::filesystem::path path;
        Scratch() {
            char pattern[] = "/tmp/korvane-fuzz-fuse-XXXXXX";
            const char* made = ::mkdtemp(pattern);
            path = made ? made : "/nonexistent";
            std::error_code ignored;
            std::filesystem::create_directory(path / "dir", ignored);
        }
        ~Scratch() {
            std::error_code ignored;
            if (path != "/nonexistent") std::filesystem::remove_all(path, ignored);
        }
    };
    static const Scratch folder;
    const std::filesystem::path& scratch = folder.path;
    FUSEServer server({{"Share", scratch.string(), false, false}, {"ReadOnly", scratch.string(), true, true}});
    // Give the request nodes to work on: the share (2) and its folder (3).
    std::vector<uint8_t> lookup(40, 0);
    lookup[4] = 1;
    lookup[16] = 1;
    const char share[] = "Share";
    lookup.insert(lookup.end(), share, share + sizeof share);
    (void)server.handle(lookup);
    (void)server.handle(input);
}

}  // namespace korvane
