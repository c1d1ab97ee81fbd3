#pragma once
// A vCPU's view for tests: registers and system registers in maps, guest RAM in a vector at the
// real RAM base, and a small allocator that writes stage-1 page tables into that RAM so that
// virtual addresses (user and kernel halves) translate the way a guest kernel set them up.
#include "hypervisor/engine/GuestCPU.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace korvane::testing {

class FakeGuestCPU final : public GuestCPU {
public:
    static constexpr uint64_t ramBase = 0x40000000;

    explicit FakeGuestCPU(uint64_t ramSize = 16 << 20) : bytes(ramSize) {
        userRoot = allocate();
        kernelRoot = allocate();
        system[hypervisor::SystemRegister::TCR_EL1] = 16 | uint64_t(16) << 16;  // 48-bit halves, walks from level 0
        system[hypervisor::SystemRegister::TTBR0_EL1] = userRoot;
        system[hypervisor::SystemRegister::TTBR1_EL1] = kernelRoot;
    }

    uint64_t handle() const override { return vcpu; }
    std::optional<uint64_t> reg(hypervisor::Reg r) override {
        if (refused.contains(uint32_t(r))) return std::nullopt;
        return registers[uint32_t(r)];
    }
    bool setReg(hypervisor::Reg r, uint64_t value) override {
        registers[uint32_t(r)] = value;
        return true;
    }
    std::optional<uint64_t> sysReg(hypervisor::SystemRegister r) override {
        auto found = system.find(r);
        if (found == system.end()) return std::nullopt;
        return found->second;
    }
    bool setSysReg(hypervisor::SystemRegister r, uint64_t value) override {
        system[r] = value;
        return true;
    }
    GuestMemory ram() const override { return {ramBase, bytes.size(), const_cast<uint8_t*>(bytes.data())}; }

    // A fresh zero page of RAM (physical address).
    uint64_t allocate() {
        uint64_t page = ramBase + m_next;
        m_next += 0x1000;
        return page;
    }
    // Maps [va, va + length) to fresh pages; returns the physical address of the first byte.
    uint64_t map(uint64_t va, uint64_t length) {
        uint64_t first = 0;
        for (uint64_t page = va & ~uint64_t(0xFFF); page < va + length; page += 0x1000) {
            uint64_t physical = allocate();
            mapPage(page, physical);
            if (page == (va & ~uint64_t(0xFFF))) first = physical + (va & 0xFFF);
        }
        return first;
    }
    void mapPage(uint64_t va, uint64_t physical) {
        uint64_t table = (va >> 63) ? kernelRoot : userRoot;
        for (int level = 0; level < 3; ++level) {
            uint64_t at = table + 8 * ((va >> (39 - 9 * level)) & 0x1FF);
            uint64_t descriptor = load<uint64_t>(at);
            if (!(descriptor & 1)) {
                descriptor = allocate() | 3;
                store(at, descriptor);
            }
            table = descriptor & 0x0000FFFFFFFFF000ull;
        }
        store(table + 8 * ((va >> 12) & 0x1FF), physical | 3);
    }
    // Writes bytes at a mapped virtual address (page by page).
    void write(uint64_t va, const void* data, size_t length) {
        const uint8_t* from = static_cast<const uint8_t*>(data);
        GuestVirtualMemory memory = virtualMemory();
        for (size_t done = 0; done < length;) {
            uint64_t address = va + done;
            size_t piece = std::min<size_t>(length - done, 0x1000 - (address & 0xFFF));
            auto physical = memory.translate(address);
            if (!physical) throw std::runtime_error("unmapped test address");
            std::memcpy(bytes.data() + (*physical - ramBase), from + done, piece);
            done += piece;
        }
    }
    void writeWords(uint64_t va, const std::vector<uint32_t>& words) { write(va, words.data(), words.size() * 4); }
    template <class T>
    void writeValue(uint64_t va, T value) { write(va, &value, sizeof value); }
    template <class T>
    T load(uint64_t physical) const {
        T value;
        std::memcpy(&value, bytes.data() + (physical - ramBase), sizeof value);
        return value;
    }
    template <class T>
    void store(uint64_t physical, T value) { std::memcpy(bytes.data() + (physical - ramBase), &value, sizeof value); }
    template <class T>
    T loadVirtual(uint64_t va) { return load<T>(*virtualMemory().translate(va)); }

    std::vector<uint8_t> bytes;
    std::map<uint32_t, uint64_t> registers;
    std::map<hypervisor::SystemRegister, uint64_t> system;
    std::set<uint32_t> refused;
    uint64_t vcpu = 7;
    uint64_t userRoot = 0, kernelRoot = 0;

private:
    uint64_t m_next = 0;
};

}  // namespace korvane::testing
