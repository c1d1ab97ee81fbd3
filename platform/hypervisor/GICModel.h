#pragma once
// The GICv3 model behind GIC.h: one security state (GICD_CTLR.DS = 1), affinity routing always
// on, group 1 delivered as IRQ, five priority bits. The frames are served to the guest through
// read and write calls; the CPU interface through icc calls from the vCPUs' system-register hook.
// Every state change tells the affected vCPUs through notify, which must be cheap and lock-free.
#include "platform/hypervisor/GIC.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace hypervisor {

class GICModel {
public:
    static constexpr uint32_t spiCount = 224;  // INTIDs 32..255
    static constexpr uint32_t interruptCount = 32 + spiCount;
    static constexpr uint64_t distributorSize = 0x10000;
    static constexpr uint64_t redistributorSize = 0x20000;  // RD and SGI frames
    static constexpr uint64_t msiFrameSize = 0x10000;
    static constexpr uint32_t spurious = 1023;

    GICModel(const GICConfiguration& configuration, std::function<void(uint32_t cpu)> notify);

    const GICConfiguration& configuration() const { return m_configuration; }

    // Redistributors follow vCPU creation; an index keeps its redistributor until destroyed.
    void addCPU(uint32_t cpu);
    void removeCPU(uint32_t cpu);
    void setAffinity(uint32_t cpu, uint64_t mpidr);
    uint32_t cpuCount() const;

    uint64_t readDistributor(uint64_t offset, unsigned size);
    void writeDistributor(uint64_t offset, unsigned size, uint64_t value);
    uint64_t readRedistributor(uint64_t offset, unsigned size);  // offset within the whole region
    void writeRedistributor(uint64_t offset, unsigned size, uint64_t value);
    uint64_t readMSI(uint64_t offset, unsigned size);
    void writeMSI(uint64_t offset, unsigned size, uint64_t value);

    Status setSPI(uint32_t intid, bool level);
    Status sendMSI(uint64_t address, uint32_t intid);
    void setPrivateLevel(uint32_t cpu, uint32_t intid, bool level);  // PPIs (timers)

    // CPU interface: false when the encoding is not an ICC register this model has.
    bool readICC(uint32_t cpu, uint16_t encoding, uint64_t& value);
    bool writeICC(uint32_t cpu, uint16_t encoding, uint64_t value);
    static bool isICC(uint16_t encoding);

    // Whether the vCPU's IRQ line is asserted now.
    bool irqLine(uint32_t cpu);

    std::vector<uint8_t> saveState();
    Status loadState(std::span<const uint8_t> data);

private:
    struct Interrupt {
        uint8_t priority = 0;
        bool enabled = false;
        bool group1 = false;
        bool edge = false;
        bool latched = false;  // pending set by an edge, SETSPI, ISPENDR or an MSI
        bool level = false;    // the line's input level
        bool active = false;
        uint64_t route = 0;    // SPIs: GICD_IROUTER
        bool pending() const { return latched || (!edge && level); }
    };
    struct CPU {
        bool present = false;
        uint64_t affinity = 0;  // MPIDR's Aff3..Aff0 as in GICD_IROUTER
        std::array<Interrupt, 32> privates{};
        uint32_t waker = 0x6;
        uint64_t pmr = 0, bpr0 = 2, bpr1 = 3, ctlr = 0, igrpen0 = 0, igrpen1 = 0;
        uint64_t ap0r0 = 0, ap1r0 = 0;
    };

    Interrupt* interrupt(uint32_t cpu, uint32_t intid);
    int targetOf(const Interrupt& spi) const;
    int highestPending(uint32_t cpu, bool checkPriority);
    uint32_t runningPriority(const CPU& c) const;
    uint64_t acknowledge(uint32_t cpu);
    void endOfInterrupt(uint32_t cpu, uint32_t intid);
    void sendSGI(uint32_t cpu, uint64_t value);
    uint32_t bankRead(uint32_t cpu, uint32_t first, uint64_t reg, uint64_t offset);
    void bankWrite(uint32_t cpu, uint32_t first, uint64_t reg, uint64_t offset, uint32_t value);
    uint64_t redistributorRegister(uint32_t cpu, uint64_t offset, unsigned size);
    void notifyAll();

    GICConfiguration m_configuration;
    std::function<void(uint32_t)> m_notify;
    mutable std::mutex m_lock;
    uint32_t m_ctlr = 0;
    std::array<Interrupt, spiCount> m_spis{};
    std::vector<CPU> m_cpus;
};

}  // namespace hypervisor

namespace hypervisor {
// Drives a two-CPU model with guest-chosen register writes, CPU-interface accesses and state
// blobs (the fuzz target and its replay test).
void fuzzGICModel(std::span<const uint8_t> input);
}  // namespace hypervisor
