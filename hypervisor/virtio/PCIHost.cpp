#include "hypervisor/virtio/PCIHost.h"

#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/virtio/PCIFunction.h"
#include "hypervisor/virtio/SavedState.h"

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

std::vector<uint8_t> PCIHost::saveState() {
    PropertyList::Dictionary configurations;
    for (const auto& [key, function] : m_functions) {
        auto bytes = function->configuration().bytes();
        configurations[std::to_string(key)] = PropertyList(PropertyList::Data{{bytes.begin(), bytes.end()}});
    }
    PropertyList::Dictionary levels;
    for (const auto& [spi, devices] : interruptLevels()) {
        PropertyList::Array list;
        for (uint32_t device : devices) list.push_back(savedNumber(device));
        levels[std::to_string(spi)] = PropertyList(std::move(list));
    }
    PropertyList::Dictionary state;
    state["configurations"] = PropertyList(std::move(configurations));
    state["interruptLevels"] = PropertyList(std::move(levels));
    return PropertyList(std::move(state)).encode();
}

namespace {
uint32_t keyNumber(const std::string& text) {
    if (text.empty() || text.size() > 10) throw PropertyList::Failure("The saved state holds a key that is not a number.");
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw PropertyList::Failure("The saved state holds a key that is not a number.");
        value = value * 10 + uint64_t(c - '0');
    }
    if (value > UINT32_MAX) throw PropertyList::Failure("The saved state holds a key out of range.");
    return uint32_t(value);
}
}  // namespace

void PCIHost::restoreState(std::span<const uint8_t> data) {
    // Decode everything first so a bad state changes nothing.
    PropertyList state = PropertyList::decode(data);
    std::map<uint32_t, std::vector<uint8_t>> configurations;
    for (const auto& [key, bytes] : savedValue(state, "configurations").dictionary())
        configurations[keyNumber(key)] = bytes.data().bytes;
    std::map<uint32_t, std::set<uint32_t>> levels;
    for (const auto& [spi, devices] : savedValue(state, "interruptLevels").dictionary()) {
        auto& set = levels[keyNumber(spi)];
        for (const auto& device : devices.array()) set.insert(uint32_t(savedUnsigned(device, UINT32_MAX)));
    }
    for (const auto& [key, bytes] : configurations) {
        PCIFunction* target = function(key);
        if (target && bytes.size() == PCIConfiguration::spaceSize) target->configuration().mergeSaved(bytes);
    }
    std::lock_guard guard(m_interruptLock);
    m_interruptLevels = std::move(levels);
}

}  // namespace korvane
