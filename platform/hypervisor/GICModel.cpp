#include "platform/hypervisor/GICModel.h"

#include <cstring>

namespace hypervisor {

namespace {

// Register banks shared by the distributor and the redistributors' SGI frames (one bit per INTID
// except priorities, one byte, and configuration, two bits).
enum Bank : uint64_t {
    IGROUPR = 0x080, ISENABLER = 0x100, ICENABLER = 0x180, ISPENDR = 0x200, ICPENDR = 0x280,
    ISACTIVER = 0x300, ICACTIVER = 0x380, IPRIORITYR = 0x400, ICFGR = 0xC00, IGRPMODR = 0xD00,
};

enum Distributor : uint64_t {
    GICD_CTLR = 0x0, GICD_TYPER = 0x4, GICD_IIDR = 0x8, GICD_TYPER2 = 0xC,
    GICD_SETSPI_NSR = 0x40, GICD_CLRSPI_NSR = 0x48, GICD_IROUTER = 0x6000, GICD_PIDR2 = 0xFFE8,
};

enum Redistributor : uint64_t {
    GICR_CTLR = 0x0, GICR_IIDR = 0x4, GICR_TYPER = 0x8, GICR_WAKER = 0x14, GICR_PIDR2 = 0xFFE8,
    sgiFrame = 0x10000,
};

enum MSIFrame : uint64_t { MSI_TYPER = 0x008, MSI_SETSPI_NS = 0x040, MSI_IIDR = 0xFCC };

constexpr uint32_t pidr2 = 0x3B;  // architecture revision 3

// ICC system-register encodings (op0 << 14 | op1 << 11 | CRn << 7 | CRm << 3 | op2).
constexpr uint16_t icc(unsigned crn, unsigned crm, unsigned op2) { return uint16_t(3u << 14 | crn << 7 | crm << 3 | op2); }
enum ICC : uint16_t {
    PMR = icc(4, 6, 0),
    IAR0 = icc(12, 8, 0), EOIR0 = icc(12, 8, 1), HPPIR0 = icc(12, 8, 2), BPR0 = icc(12, 8, 3),
    AP0R0 = icc(12, 8, 4), AP0R1 = icc(12, 8, 5), AP0R2 = icc(12, 8, 6), AP0R3 = icc(12, 8, 7),
    AP1R0 = icc(12, 9, 0), AP1R1 = icc(12, 9, 1), AP1R2 = icc(12, 9, 2), AP1R3 = icc(12, 9, 3),
    DIR = icc(12, 11, 1), RPR = icc(12, 11, 3), SGI1R = icc(12, 11, 5), ASGI1R = icc(12, 11, 6), SGI0R = icc(12, 11, 7),
    IAR1 = icc(12, 12, 0), EOIR1 = icc(12, 12, 1), HPPIR1 = icc(12, 12, 2), BPR1 = icc(12, 12, 3),
    CTLR = icc(12, 12, 4), SRE = icc(12, 12, 5), IGRPEN0 = icc(12, 12, 6), IGRPEN1 = icc(12, 12, 7),
};

constexpr uint64_t ctlrReadOnly = (4u << 8) | (1u << 15);  // five priority bits, A3V
constexpr uint32_t stateMagic = 0x43494742;                // "BGIC"
constexpr uint32_t stateVersion = 1;

uint64_t affinityOf(uint64_t mpidr) {
    return (mpidr & 0xFFFFFF) | ((mpidr >> 32) & 0xFF) << 32;  // Aff3 moves to bits 39:32
}

class Writer {
public:
    template <class T> void put(T value) {
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out.insert(out.end(), bytes, bytes + sizeof(T));
    }
    std::vector<uint8_t> out;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : m_in(in) {}
    template <class T> bool get(T& value) {
        if (m_in.size() - m_at < sizeof(T)) return false;
        std::memcpy(&value, m_in.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return true;
    }
    bool done() const { return m_at == m_in.size(); }

private:
    std::span<const uint8_t> m_in;
    size_t m_at = 0;
};

}  // namespace

GICModel::GICModel(const GICConfiguration& configuration, std::function<void(uint32_t cpu)> notify)
    : m_configuration(configuration), m_notify(std::move(notify)) {
    for (auto& spi : m_spis) spi.edge = false;
}

void GICModel::addCPU(uint32_t cpu) {
    std::lock_guard guard(m_lock);
    if (m_cpus.size() <= cpu) m_cpus.resize(cpu + 1);
    m_cpus[cpu] = CPU{};
    m_cpus[cpu].present = true;
    for (uint32_t i = 0; i < 16; ++i) m_cpus[cpu].privates[i].edge = true;  // SGIs
}

void GICModel::removeCPU(uint32_t cpu) {
    std::lock_guard guard(m_lock);
    if (cpu < m_cpus.size()) m_cpus[cpu].present = false;
}

void GICModel::setAffinity(uint32_t cpu, uint64_t mpidr) {
    std::lock_guard guard(m_lock);
    if (cpu < m_cpus.size()) m_cpus[cpu].affinity = affinityOf(mpidr);
}

uint32_t GICModel::cpuCount() const {
    std::lock_guard guard(m_lock);
    return uint32_t(m_cpus.size());
}

GICModel::Interrupt* GICModel::interrupt(uint32_t cpu, uint32_t intid) {
    if (intid < 32) return cpu < m_cpus.size() ? &m_cpus[cpu].privates[intid] : nullptr;
    if (intid < interruptCount) return &m_spis[intid - 32];
    return nullptr;
}

int GICModel::targetOf(const Interrupt& spi) const {
    if (spi.route & (uint64_t(1) << 31)) {  // any participating CPU: the first one
        for (size_t i = 0; i < m_cpus.size(); ++i)
            if (m_cpus[i].present) return int(i);
        return -1;
    }
    uint64_t affinity = spi.route & 0xFF00FFFFFFull;
    for (size_t i = 0; i < m_cpus.size(); ++i)
        if (m_cpus[i].present && m_cpus[i].affinity == affinity) return int(i);
    return -1;
}

uint32_t GICModel::runningPriority(const CPU& c) const {
    uint64_t active = (c.ap1r0 | c.ap0r0) & 0xFFFFFFFF;
    if (!active) return 0xFF;
    return uint32_t(__builtin_ctzll(active)) << 3;
}

int GICModel::highestPending(uint32_t cpu, bool checkPriority) {
    if (cpu >= m_cpus.size() || !m_cpus[cpu].present) return -1;
    CPU& c = m_cpus[cpu];
    if (!(c.igrpen1 & 1)) return -1;
    int best = -1;
    uint32_t bestPriority = 0x100;
    auto consider = [&](const Interrupt& irq, uint32_t intid) {
        if (!irq.enabled || !irq.group1 || irq.active || !irq.pending()) return;
        uint32_t priority = irq.priority & 0xF8;
        if (priority < bestPriority) {
            bestPriority = priority;
            best = int(intid);
        }
    };
    for (uint32_t i = 0; i < 32; ++i) consider(c.privates[i], i);
    if (m_ctlr & 2) {
        for (uint32_t i = 0; i < spiCount; ++i) {
            const Interrupt& spi = m_spis[i];
            if (!spi.pending() || !spi.enabled) continue;
            if (targetOf(spi) != int(cpu)) continue;
            consider(spi, i + 32);
        }
    }
    if (best < 0 || !checkPriority) return best;
    if (bestPriority >= (c.pmr & 0xF8)) return -1;
    if (bestPriority >= runningPriority(c)) return -1;
    return best;
}

bool GICModel::irqLine(uint32_t cpu) {
    std::lock_guard guard(m_lock);
    return highestPending(cpu, true) >= 0;
}

void GICModel::notifyAll() {
    for (size_t i = 0; i < m_cpus.size(); ++i)
        if (m_cpus[i].present) m_notify(uint32_t(i));
}

uint64_t GICModel::acknowledge(uint32_t cpu) {
    int intid = highestPending(cpu, true);
    if (intid < 0) return spurious;
    Interrupt* irq = interrupt(cpu, uint32_t(intid));
    irq->latched = false;
    irq->active = true;
    m_cpus[cpu].ap1r0 |= uint64_t(1) << ((irq->priority & 0xF8) >> 3);
    return uint64_t(intid);
}

void GICModel::endOfInterrupt(uint32_t cpu, uint32_t intid) {
    CPU& c = m_cpus[cpu];
    if (c.ap1r0 & 0xFFFFFFFF) c.ap1r0 &= c.ap1r0 - 1;  // drop the highest active priority
    if (!(c.ctlr & 2)) {                               // EOImode 0: deactivate too
        if (Interrupt* irq = interrupt(cpu, intid)) irq->active = false;
    }
}

void GICModel::sendSGI(uint32_t cpu, uint64_t value) {
    uint32_t intid = (value >> 24) & 0xF;
    bool all = value & (uint64_t(1) << 40);
    uint64_t aff1 = (value >> 16) & 0xFF, aff2 = (value >> 32) & 0xFF, aff3 = (value >> 48) & 0xFF;
    uint32_t rangeSelector = (value >> 44) & 0xF;
    uint32_t targets = value & 0xFFFF;
    for (size_t i = 0; i < m_cpus.size(); ++i) {
        CPU& target = m_cpus[i];
        if (!target.present) continue;
        bool hit;
        if (all) {
            hit = i != cpu;
        } else {
            uint64_t a = target.affinity;
            uint32_t aff0 = a & 0xFF;
            hit = ((a >> 8) & 0xFF) == aff1 && ((a >> 16) & 0xFF) == aff2 && ((a >> 32) & 0xFF) == aff3 &&
                  aff0 / 16 == rangeSelector && (targets >> (aff0 % 16)) & 1;
        }
        if (hit) target.privates[intid].latched = true;
    }
}

// ---- banked registers -------------------------------------------------------------------------

uint32_t GICModel::bankRead(uint32_t cpu, uint32_t first, uint64_t reg, uint64_t offset) {
    uint32_t value = 0;
    if (reg == IPRIORITYR) {
        for (uint32_t i = 0; i < 4; ++i)
            if (Interrupt* irq = interrupt(cpu, first + i)) value |= uint32_t(irq->priority & 0xF8) << (8 * i);
        return value;
    }
    if (reg == ICFGR) {
        for (uint32_t i = 0; i < 16; ++i)
            if (Interrupt* irq = interrupt(cpu, first + i)) value |= uint32_t(irq->edge ? 2 : 0) << (2 * i);
        return value;
    }
    for (uint32_t i = 0; i < 32; ++i) {
        Interrupt* irq = interrupt(cpu, first + i);
        if (!irq) continue;
        bool bit = false;
        switch (reg) {
        case IGROUPR: bit = irq->group1; break;
        case ISENABLER: case ICENABLER: bit = irq->enabled; break;
        case ISPENDR: case ICPENDR: bit = irq->pending(); break;
        case ISACTIVER: case ICACTIVER: bit = irq->active; break;
        default: break;
        }
        value |= uint32_t(bit) << i;
    }
    (void)offset;
    return value;
}

void GICModel::bankWrite(uint32_t cpu, uint32_t first, uint64_t reg, uint64_t offset, uint32_t value) {
    (void)offset;
    if (reg == IPRIORITYR) {
        for (uint32_t i = 0; i < 4; ++i)
            if (Interrupt* irq = interrupt(cpu, first + i)) irq->priority = uint8_t((value >> (8 * i)) & 0xF8);
        return;
    }
    if (reg == ICFGR) {
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t intid = first + i;
            if (intid < 16) continue;  // SGIs are always edge-triggered
            if (Interrupt* irq = interrupt(cpu, intid)) irq->edge = (value >> (2 * i + 1)) & 1;
        }
        return;
    }
    for (uint32_t i = 0; i < 32; ++i) {
        Interrupt* irq = interrupt(cpu, first + i);
        if (!irq) continue;
        bool bit = (value >> i) & 1;
        switch (reg) {
        case IGROUPR: irq->group1 = bit; break;
        case ISENABLER: if (bit) irq->enabled = true; break;
        case ICENABLER: if (bit) irq->enabled = false; break;
        case ISPENDR: if (bit) irq->latched = true; break;
        case ICPENDR: if (bit) irq->latched = false; break;
        case ISACTIVER: if (bit) irq->active = true; break;
        case ICACTIVER: if (bit) irq->active = false; break;
        default: break;
        }
    }
}

// Byte and halfword accesses to a bank land in its 32-bit register.
static bool bankOf(uint64_t offset, uint64_t& reg, uint32_t& first, uint32_t& shift) {
    struct Range { uint64_t start, length; uint32_t intidsPerByte; };
    static const Range ranges[] = {
        {IGROUPR, 0x80, 8}, {ISENABLER, 0x80, 8}, {ICENABLER, 0x80, 8}, {ISPENDR, 0x80, 8},
        {ICPENDR, 0x80, 8}, {ISACTIVER, 0x80, 8}, {ICACTIVER, 0x80, 8}, {IPRIORITYR, 0x400, 0},
        {ICFGR, 0x100, 4}, {IGRPMODR, 0x80, 8},
    };
    for (const Range& r : ranges) {
        if (offset < r.start || offset >= r.start + r.length) continue;
        uint64_t word = (offset - r.start) & ~uint64_t(3);
        reg = r.start;
        shift = uint32_t((offset & 3) * 8);
        first = r.intidsPerByte ? uint32_t(word * r.intidsPerByte) : uint32_t(word);
        return true;
    }
    return false;
}

// ---- distributor ------------------------------------------------------------------------------

uint64_t GICModel::readDistributor(uint64_t offset, unsigned size) {
    std::lock_guard guard(m_lock);
    if (offset >= GICD_IROUTER && offset < GICD_IROUTER + 8 * interruptCount) {
        uint32_t intid = uint32_t((offset - GICD_IROUTER) / 8);
        if (intid < 32) return 0;
        uint64_t route = m_spis[intid - 32].route;
        return (offset & 4) ? route >> 32 : (size == 8 ? route : route & 0xFFFFFFFF);
    }
    uint64_t reg;
    uint32_t first, shift;
    if (bankOf(offset, reg, first, shift)) {
        if (first < 32) return 0;  // SGIs and PPIs live in the redistributors
        return bankRead(0, first, reg, offset) >> shift;
    }
    switch (offset) {
    case GICD_CTLR: return m_ctlr | 0x50;  // ARE and DS read as one
    case GICD_TYPER: return (interruptCount / 32 - 1) | (1u << 16) | (9u << 19);
    case GICD_IIDR: return 0;
    case GICD_TYPER2: return 0;
    case GICD_PIDR2: return pidr2;
    default: return 0;
    }
}

void GICModel::writeDistributor(uint64_t offset, unsigned size, uint64_t value) {
    {
        std::lock_guard guard(m_lock);
        if (offset >= GICD_IROUTER && offset < GICD_IROUTER + 8 * interruptCount) {
            uint32_t intid = uint32_t((offset - GICD_IROUTER) / 8);
            if (intid < 32) return;
            uint64_t& route = m_spis[intid - 32].route;
            if (size == 8) route = value;
            else if (offset & 4) route = (route & 0xFFFFFFFF) | (value << 32);
            else route = (route & ~uint64_t(0xFFFFFFFF)) | (value & 0xFFFFFFFF);
            route &= 0xFF800FFFFFull | (uint64_t(1) << 31);
        } else {
            uint64_t reg;
            uint32_t first, shift;
            if (bankOf(offset, reg, first, shift)) {
                if (first < 32) return;
                uint32_t old = bankRead(0, first, reg, offset);
                uint32_t mask = size >= 4 ? 0xFFFFFFFF : ((1u << (8 * size)) - 1) << shift;
                uint32_t merged = uint32_t(value << shift) & mask;
                // Set/clear banks act on written ones only; the others merge with what is there.
                bool setClear = reg >= ISENABLER && reg <= ICACTIVER;
                bankWrite(0, first, reg, offset, setClear ? merged : (old & ~mask) | merged);
            } else {
                switch (offset) {
                case GICD_CTLR: m_ctlr = uint32_t(value & 3); break;
                case GICD_SETSPI_NSR:
                    if (Interrupt* irq = interrupt(0, uint32_t(value & 0x3FF)); irq && (value & 0x3FF) >= 32) irq->latched = true;
                    break;
                case GICD_CLRSPI_NSR:
                    if (Interrupt* irq = interrupt(0, uint32_t(value & 0x3FF)); irq && (value & 0x3FF) >= 32) irq->latched = false;
                    break;
                default: break;
                }
            }
        }
    }
    std::lock_guard guard(m_lock);
    notifyAll();
}

// ---- redistributors ---------------------------------------------------------------------------

uint64_t GICModel::redistributorRegister(uint32_t cpu, uint64_t offset, unsigned size) {
    CPU& c = m_cpus[cpu];
    uint32_t last = uint32_t(m_cpus.size()) - 1;
    uint64_t typer = (c.affinity << 32) | (uint64_t(cpu) << 8) | (cpu == last ? 1u << 4 : 0);
    switch (offset) {
    case GICR_CTLR: return 0;
    case GICR_IIDR: return 0;
    case GICR_TYPER: return size == 8 ? typer : typer & 0xFFFFFFFF;
    case GICR_TYPER + 4: return typer >> 32;
    case GICR_WAKER: return c.waker;
    case GICR_PIDR2: return pidr2;
    default: break;
    }
    if (offset >= sgiFrame) {
        uint64_t reg;
        uint32_t first, shift;
        if (bankOf(offset - sgiFrame, reg, first, shift) && first < 32) return bankRead(cpu, first, reg, offset) >> shift;
    }
    return 0;
}

uint64_t GICModel::readRedistributor(uint64_t offset, unsigned size) {
    std::lock_guard guard(m_lock);
    uint32_t cpu = uint32_t(offset / redistributorSize);
    if (cpu >= m_cpus.size() || !m_cpus[cpu].present) return 0;
    return redistributorRegister(cpu, offset % redistributorSize, size);
}

void GICModel::writeRedistributor(uint64_t offset, unsigned size, uint64_t value) {
    std::lock_guard guard(m_lock);
    uint32_t cpu = uint32_t(offset / redistributorSize);
    if (cpu >= m_cpus.size() || !m_cpus[cpu].present) return;
    offset %= redistributorSize;
    if (offset == GICR_WAKER) {
        uint32_t sleep = value & 2;
        m_cpus[cpu].waker = sleep | (sleep << 1);
        return;
    }
    if (offset < sgiFrame) return;
    uint64_t reg;
    uint32_t first, shift;
    if (!bankOf(offset - sgiFrame, reg, first, shift) || first >= 32) return;
    uint32_t old = bankRead(cpu, first, reg, offset);
    uint32_t mask = size >= 4 ? 0xFFFFFFFF : ((1u << (8 * size)) - 1) << shift;
    uint32_t merged = uint32_t(value << shift) & mask;
    bool setClear = reg >= ISENABLER && reg <= ICACTIVER;
    bankWrite(cpu, first, reg, offset, setClear ? merged : (old & ~mask) | merged);
    notifyAll();
}

// ---- MSI frame --------------------------------------------------------------------------------

uint64_t GICModel::readMSI(uint64_t offset, unsigned) {
    switch (offset) {
    case MSI_TYPER: return (uint64_t(m_configuration.msiBase) << 16) | m_configuration.msiCount;
    case MSI_IIDR: return 0;
    default: return 0;
    }
}

void GICModel::writeMSI(uint64_t offset, unsigned, uint64_t value) {
    // A guest's write of an interrupt outside the MSI range is dropped, as the frame's hardware
    // drops it; the guest has no status to read back.
    if (offset == MSI_SETSPI_NS) (void)sendMSI(m_configuration.msiRegionBase + MSI_SETSPI_NS, uint32_t(value));
}

// ---- lines ------------------------------------------------------------------------------------

Status GICModel::setSPI(uint32_t intid, bool level) {
    if (intid < 32 || intid >= interruptCount) return Status::badArgument;
    std::lock_guard guard(m_lock);
    Interrupt& spi = m_spis[intid - 32];
    if (spi.edge && level && !spi.level) spi.latched = true;
    spi.level = level;
    notifyAll();  // raising may signal it, lowering may withdraw it
    return Status::success;
}

Status GICModel::sendMSI(uint64_t address, uint32_t intid) {
    const GICConfiguration& c = m_configuration;
    bool doorbell = (c.hasMSIRegion && address == c.msiRegionBase + MSI_SETSPI_NS) ||
                    (c.hasDistributor && address == c.distributorBase + GICD_SETSPI_NSR);
    if (!doorbell) return Status::badArgument;
    if (intid < c.msiBase || intid - c.msiBase >= c.msiCount || intid >= interruptCount) return Status::badArgument;
    std::lock_guard guard(m_lock);
    m_spis[intid - 32].latched = true;
    notifyAll();
    return Status::success;
}

void GICModel::setPrivateLevel(uint32_t cpu, uint32_t intid, bool level) {
    std::lock_guard guard(m_lock);
    if (cpu >= m_cpus.size() || intid < 16 || intid >= 32) return;
    Interrupt& ppi = m_cpus[cpu].privates[intid];
    if (ppi.level == level) return;
    if (ppi.edge && level) ppi.latched = true;
    ppi.level = level;
    m_notify(cpu);
}

// ---- CPU interface ----------------------------------------------------------------------------

bool GICModel::isICC(uint16_t e) {
    switch (e) {
    case PMR: case IAR0: case EOIR0: case HPPIR0: case BPR0: case AP0R0: case AP0R1: case AP0R2: case AP0R3:
    case AP1R0: case AP1R1: case AP1R2: case AP1R3: case DIR: case RPR: case SGI1R: case ASGI1R: case SGI0R:
    case IAR1: case EOIR1: case HPPIR1: case BPR1: case CTLR: case SRE: case IGRPEN0: case IGRPEN1:
        return true;
    default:
        return false;
    }
}

bool GICModel::readICC(uint32_t cpu, uint16_t e, uint64_t& value) {
    std::lock_guard guard(m_lock);
    if (cpu >= m_cpus.size() || !isICC(e)) return false;
    CPU& c = m_cpus[cpu];
    bool changed = false;
    switch (e) {
    case PMR: value = c.pmr; break;
    case BPR0: value = c.bpr0; break;
    case BPR1: value = c.bpr1; break;
    case AP0R0: value = c.ap0r0; break;
    case AP1R0: value = c.ap1r0; break;
    case CTLR: value = (c.ctlr & 3) | ctlrReadOnly; break;
    case SRE: value = 7; break;
    case IGRPEN0: value = c.igrpen0; break;
    case IGRPEN1: value = c.igrpen1; break;
    case RPR: value = runningPriority(c); break;
    case IAR1: value = acknowledge(cpu); changed = true; break;
    case HPPIR1: { int i = highestPending(cpu, false); value = i < 0 ? spurious : uint64_t(i); break; }
    case IAR0: case HPPIR0: value = spurious; break;  // group 0 (FIQ) is never signalled
    default: value = 0; break;
    }
    if (changed) m_notify(cpu);
    return true;
}

bool GICModel::writeICC(uint32_t cpu, uint16_t e, uint64_t value) {
    std::lock_guard guard(m_lock);
    if (cpu >= m_cpus.size() || !isICC(e)) return false;
    CPU& c = m_cpus[cpu];
    switch (e) {
    case PMR: c.pmr = value & 0xF8; break;
    case BPR0: c.bpr0 = value & 7; break;
    case BPR1: c.bpr1 = value & 7; break;
    case AP0R0: c.ap0r0 = value & 0xFFFFFFFF; break;
    case AP1R0: c.ap1r0 = value & 0xFFFFFFFF; break;
    case CTLR: c.ctlr = value & 3; break;
    case IGRPEN0: c.igrpen0 = value & 1; break;
    case IGRPEN1: c.igrpen1 = value & 1; break;
    case EOIR1: endOfInterrupt(cpu, uint32_t(value & 0xFFFFFF)); break;
    case EOIR0: break;
    case DIR:
        if (Interrupt* irq = interrupt(cpu, uint32_t(value & 0xFFFFFF))) irq->active = false;
        break;
    case SGI1R: case ASGI1R: sendSGI(cpu, value); notifyAll(); return true;
    default: break;
    }
    m_notify(cpu);
    return true;
}

// ---- state ------------------------------------------------------------------------------------

std::vector<uint8_t> GICModel::saveState() {
    std::lock_guard guard(m_lock);
    Writer w;
    w.put(stateMagic);
    w.put(stateVersion);
    w.put(uint32_t(m_cpus.size()));
    w.put(m_ctlr);
    auto putInterrupt = [&](const Interrupt& irq) {
        w.put(irq.priority);
        w.put(uint8_t(irq.enabled | irq.group1 << 1 | irq.edge << 2 | irq.latched << 3 | irq.level << 4 | irq.active << 5));
        w.put(irq.route);
    };
    for (const auto& spi : m_spis) putInterrupt(spi);
    for (const CPU& c : m_cpus) {
        w.put(uint8_t(c.present));
        w.put(c.affinity);
        w.put(c.waker);
        for (uint64_t v : {c.pmr, c.bpr0, c.bpr1, c.ctlr, c.igrpen0, c.igrpen1, c.ap0r0, c.ap1r0}) w.put(v);
        for (const auto& irq : c.privates) putInterrupt(irq);
    }
    return std::move(w.out);
}

Status GICModel::loadState(std::span<const uint8_t> data) {
    Reader r(data);
    uint32_t magic = 0, version = 0, count = 0, ctlr = 0;
    if (!r.get(magic) || !r.get(version) || !r.get(count) || !r.get(ctlr)) return Status::badArgument;
    if (magic != stateMagic || version != stateVersion) return Status::badArgument;
    std::lock_guard guard(m_lock);
    if (count != m_cpus.size()) return Status::badArgument;
    auto getInterrupt = [&](Interrupt& irq) {
        uint8_t flags = 0;
        if (!r.get(irq.priority) || !r.get(flags) || !r.get(irq.route)) return false;
        irq.enabled = flags & 1; irq.group1 = flags & 2; irq.edge = flags & 4;
        irq.latched = flags & 8; irq.level = flags & 16; irq.active = flags & 32;
        return true;
    };
    std::array<Interrupt, spiCount> spis{};
    for (auto& spi : spis)
        if (!getInterrupt(spi)) return Status::badArgument;
    std::vector<CPU> cpus(count);
    for (CPU& c : cpus) {
        uint8_t present = 0;
        if (!r.get(present) || !r.get(c.affinity) || !r.get(c.waker)) return Status::badArgument;
        for (uint64_t* v : {&c.pmr, &c.bpr0, &c.bpr1, &c.ctlr, &c.igrpen0, &c.igrpen1, &c.ap0r0, &c.ap1r0})
            if (!r.get(*v)) return Status::badArgument;
        for (auto& irq : c.privates)
            if (!getInterrupt(irq)) return Status::badArgument;
    }
    if (!r.done()) return Status::badArgument;
    // The lines' levels belong to the devices and timers of this run, not to the saved one.
    for (size_t i = 0; i < spis.size(); ++i) spis[i].level = m_spis[i].level;
    m_ctlr = ctlr & 3;
    m_spis = spis;
    for (size_t i = 0; i < cpus.size(); ++i) {
        cpus[i].present = m_cpus[i].present;
        for (uint32_t p = 16; p < 32; ++p) cpus[i].privates[p].level = m_cpus[i].privates[p].level;
        m_cpus[i] = cpus[i];
    }
    notifyAll();
    return Status::success;
}

}  // namespace hypervisor

namespace hypervisor {

// Statuses and values are dropped on purpose: the target looks only for crashes and undefined
// behaviour, whatever the model answers.
void fuzzGICModel(std::span<const uint8_t> input) {
    GICConfiguration configuration;
    (void)configuration.setDistributorBase(0x08000000);
    (void)configuration.setRedistributorBase(0x080A0000);
    (void)configuration.setMSIRegionBase(0x08020000);
    (void)configuration.setMSIInterruptRange(80, 64);
    GICModel gic(configuration, [](uint32_t) {});
    gic.addCPU(0);
    gic.addCPU(1);
    gic.setAffinity(1, 1);
    // First byte chooses: a state blob (the rest of the input) or a stream of 12-byte operations.
    if (input.empty()) return;
    if (input[0] & 1) {
        (void)gic.loadState(input.subspan(1));
        (void)gic.irqLine(0);
        return;
    }
    static const uint16_t icc[] = {0xC230, 0xC660, 0xC661, 0xC662, 0xC663, 0xC664, 0xC667, 0xC659, 0xC65D, 0xC648, 0xC65B};
    for (size_t at = 1; at + 12 <= input.size(); at += 12) {
        const uint8_t* op = input.data() + at;
        uint32_t cpu = op[0] & 1;
        unsigned size = 1u << (op[1] & 3);
        uint64_t offset = (uint64_t(op[2]) | uint64_t(op[3]) << 8 | uint64_t(op[4]) << 16) & 0x3FFFF;
        uint64_t value = 0;
        for (int i = 0; i < 7; ++i) value |= uint64_t(op[5 + i]) << (8 * i);
        switch ((op[0] >> 1) % 8) {
        case 0: gic.writeDistributor(offset & 0xFFFF, size, value); break;
        case 1: (void)gic.readDistributor(offset & 0xFFFF, size); break;
        case 2: gic.writeRedistributor(offset, size, value); break;
        case 3: (void)gic.readRedistributor(offset, size); break;
        case 4: gic.writeICC(cpu, icc[op[1] % std::size(icc)], value); break;
        case 5: { uint64_t out; gic.readICC(cpu, icc[op[1] % std::size(icc)], out); break; }
        case 6: (void)gic.setSPI(uint32_t(value & 0x3FF), op[1] & 4); break;
        case 7: (void)gic.sendMSI(0x08020040, uint32_t(value & 0x3FF)); break;
        }
        (void)gic.irqLine(cpu);
    }
    auto blob = gic.saveState();
    (void)gic.loadState(blob);
}

}  // namespace hypervisor
