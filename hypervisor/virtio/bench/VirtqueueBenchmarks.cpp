// Chains per second through a split virtqueue: the driver offers a ring full of two-buffer chains,
// the device takes each one, copies its request into the answer buffer and publishes it used.
#include "hypervisor/virtio/VirtioPCIDevice.h"
#include "hypervisor/virtio/tests/FakeGuest.h"

#include <benchmark/benchmark.h>

namespace korvane {
namespace {

using testing::FakeGuest;
using testing::ramBase;

class EchoDevice final : public VirtioPCIDevice {
public:
    explicit EchoDevice(GuestMemory memory) : VirtioPCIDevice(1, 0x020000, 0, {256}, memory) {}
    size_t drain() {
        size_t taken = 0;
        std::vector<UsedElement> used;
        std::lock_guard guard(lock);
        while (auto chain = queue(0)) {
            auto bytes = chain->gather(memory);
            used.push_back({chain->head, chain->scatter(bytes, memory)});
            ++taken;
        }
        signalQueue(0, used);
        return taken;
    }
};

void chains(benchmark::State& state) {
    const uint32_t payload = uint32_t(state.range(0));
    FakeGuest guest(32 << 20);
    EchoDevice device(guest.memory());
    Virtqueue q = guest.makeQueue(256);
    auto transport = device.transportState();
    transport.queues[0] = q;
    device.restoreTransportState(transport);
    for (uint16_t i = 0; i < 128; ++i) {
        uint64_t in = ramBase + 0x100000 + uint64_t(i) * 2 * (payload + 64);
        guest.setDescriptor(q, uint16_t(2 * i), {in, payload, DescriptorNext, uint16_t(2 * i + 1)});
        guest.setDescriptor(q, uint16_t(2 * i + 1), {in + payload + 64, payload, DescriptorWrite, 0});
    }
    size_t total = 0;
    for (auto _ : state) {
        for (uint16_t i = 0; i < 128; ++i) guest.offer(q, uint16_t(2 * i));
        total += device.drain();
    }
    state.SetItemsProcessed(int64_t(total));
    state.SetBytesProcessed(int64_t(total) * payload);
}
BENCHMARK(chains)->Arg(64)->Arg(1500)->Arg(65536);

}  // namespace
}  // namespace korvane
