#include "hypervisor/virtio/PCIHost.h"

#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/virtio/PCIFunction.h"
#include "hypervisor/device/StateRecord.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvane {

PCIFunction::~PCIFunction() = default;

class PCIHost::HostBridge final : public PCIFunction {
public:
    HostBridge() : m_configuration(0x1B36, 0x0008, 0x060000, 0, {}, 0) {}
    PCIConfiguration& configuration() override { return m_configuration; }
    uint64_t readBAR(int, uint64_t, int) override { return 0; }
    void writeBAR(int, uint64_t, int, uint64_t) override {}

private:
    PCIConfiguration m_configuration;
};

PCIHost::PCIHost(uint64_t base, int buses) : m_base(base) {
    if (buses < 0) {
        std::fprintf(stderr, "PCIHost: negative bus count\n");
        std::abort();
    }
    m_size = uint64_t(buses) << 20;
    m_functions[0] = std::make_shared<HostBridge>();
}

PCIHost::~PCIHost() = default;

void PCIHost::registerFunction(uint32_t key, std::shared_ptr<PCIFunction> function) {
    m_functions[key] = std::move(function);
}

PCIFunction* PCIHost::function(uint32_t key) const {
    auto it = m_functions.find(key);
    return it == m_functions.end() ? nullptr : it->second.get();
}

uint64_t PCIHost::read(uint64_t offset, int width) {
    PCIFunction* target = offset < 0x100000 ? function(uint32_t(offset >> 12)) : nullptr;
    if (!target) return width >= 4 ? 0xFFFFFFFFu : (uint64_t(1) << (8 * width)) - 1;
    return target->configuration().read(offset & 0xFFF, width);
}

void PCIHost::write(uint64_t offset, int width, uint64_t value) {
    PCIFunction* target = offset < 0x100000 ? function(uint32_t(offset >> 12)) : nullptr;
    if (target) target->configuration().write(offset & 0xFFF, width, value);
}

std::optional<PCIHost::BARMatch> PCIHost::findBAR(uint64_t address) const {
    for (const auto& [key, function] : m_functions) {
        PCIConfiguration& configuration = function->configuration();
        if (!(configuration.command() & 0x2)) continue;
        for (const auto& [index, bar] : configuration.bars()) {
            auto start = configuration.barAddress(index);
            if (!start) continue;
            if (address >= *start && address - *start < bar.size) return BARMatch{function.get(), index, address - *start};
        }
    }
    return std::nullopt;
}

void PCIHost::setInterruptLevel(uint32_t device, bool level) {
    PCIFunction* target = function(device * 8);
    if (!target) return;
    uint8_t pin = target->configuration().interruptPin();
    if (pin == 0) return;
    uint32_t spi = (device + pin - 1) % 4 + 3;
    bool disabled = target->configuration().command() & 0x400;
    bool asserted;
    {
        std::lock_guard guard(m_interruptLock);
        auto& set = m_interruptLevels[spi];
        if (level && !disabled)
            set.insert(device);
        else
            set.erase(device);
        asserted = !set.empty();
    }
    setSPI(spi, asserted);
}

std::map<uint32_t, std::set<uint32_t>> PCIHost::interruptLevels() const {
    std::lock_guard guard(m_interruptLock);
    return m_interruptLevels;
}

namespace {
// Each function's configuration space by its key, and the devices holding each SPI up.
struct SavedHost {
    std::map<uint32_t, std::vector<uint8_t>> configurations;
    std::map<uint32_t, std::set<uint32_t>> interruptLevels;
    template <class Coder>
    void code(Coder& c) {
        c.field("configurations", configurations);
        c.field("interruptLevels", interruptLevels);
    }
};
}  // namespace

std::vector<uint8_t> PCIHost::saveState() {
    SavedHost saved;
    for (const auto& [key, function] : m_functions) {
        auto bytes = function->configuration().bytes();
        saved.configurations[key].assign(bytes.begin(), bytes.end());
    }
    saved.interruptLevels = interruptLevels();
    return saveRecord(saved);
}

void PCIHost::restoreState(std::span<const uint8_t> data) {
    // Decode everything first so a bad state changes nothing.
    auto saved = restoreRecord<SavedHost>(data, "PCI host");
    const auto& configurations = saved.configurations;
    auto& levels = saved.interruptLevels;
    for (const auto& [key, bytes] : configurations) {
        PCIFunction* target = function(key);
        if (target && bytes.size() == PCIConfiguration::spaceSize) target->configuration().mergeSaved(bytes);
    }
    std::lock_guard guard(m_interruptLock);
    m_interruptLevels = std::move(levels);
}

}  // namespace korvane
