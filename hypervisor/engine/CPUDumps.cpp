#include "hypervisor/engine/CPUDumps.h"

#include "hypervisor/engine/GuestCPU.h"
#include "hypervisor/engine/HypervisorStatus.h"
#include "hypervisor/device/Trace.h"
#include "platform/hypervisor/AbsoluteTime.h"
#include "platform/hypervisor/GIC.h"
#include "foundation/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace korvane {

namespace {

using hypervisor::Reg;
using hypervisor::SystemRegister;

constexpr uint64_t ramBase = 0x40000000;
constexpr uint64_t block = 0x10000;

std::string hex(const std::string& label, uint64_t value, const char* separator = "=") {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s0x%" PRIx64, separator, value);
    return label + buffer;
}

void trace(const std::string& line) { writeTrace("korvane", line); }

// Creates or replaces a file that only the user can read; failures are not reported.
void writePrivateFile(const std::filesystem::path& path, const uint8_t* bytes, uint64_t length) {
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) return;
    (void)::fchmod(file, 0600);  // an older file may have had wider permissions
    while (length > 0) {
        ssize_t written = ::write(file, bytes, length);
        if (written <= 0) break;
        bytes += written;
        length -= uint64_t(written);
    }
    ::close(file);
}

std::string joined(const std::vector<std::string>& items) {
    std::string line;
    for (const auto& item : items) line += (line.empty() ? "" : " ") + item;
    return line;
}

std::string withStatus(const std::string& label, std::optional<uint64_t> value) {
    return hex(label, value.value_or(0)) + (value ? "" : "(err)");
}

std::vector<std::string> xRegisters(GuestCPU& cpu, std::initializer_list<unsigned> numbers) {
    std::vector<std::string> items;
    for (unsigned n : numbers) items.push_back(hex("x" + std::to_string(n), cpu.x(n).value_or(0)));
    return items;
}

}  // namespace

CPUDumps::CPUDumps(std::filesystem::path dumpPath) : m_dumpPath(std::move(dumpPath)) {
    if (m_dumpPath.empty()) m_dumpPath = brisel::privateFolder() / "dump.bin";
}

void CPUDumps::requestDumps(const std::vector<uint64_t>& vcpus) {
    std::lock_guard guard(m_dumpLock);
    m_pendingDumps.insert(vcpus.begin(), vcpus.end());
}

bool CPUDumps::takePending(uint64_t vcpu) {
    std::lock_guard guard(m_dumpLock);
    return m_pendingDumps.erase(vcpu) > 0;
}

std::string CPUDumps::describeTableWalk(GuestCPU& cpu, uint64_t address) {
    uint64_t ttbr = cpu.sysReg(SystemRegister::TTBR0_EL1).value_or(0);
    uint64_t tcr = cpu.sysReg(SystemRegister::TCR_EL1).value_or(0);
    unsigned t0sz = unsigned(tcr & 0x3F);
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "TCR=0x%" PRIx64 " T0SZ=%u", tcr, t0sz);
    std::vector<std::string> items{buffer};
    int level = t0sz < 25 ? 0 : t0sz < 34 ? 1 : 2;
    uint64_t table = ttbr & 0x0000FFFFFFFFF000ull;
    auto notInRAM = [&](int at, uint64_t where) {
        std::snprintf(buffer, sizeof buffer, "L%d table 0x%" PRIx64 " not in RAM", at, where);
        items.push_back(buffer);
    };
    if ((ttbr >> 30 & 0x3FFFF) == 0) {
        notInRAM(level, table);
        return joined(items);
    }
    GuestMemory ram = cpu.ram();
    while (true) {
        unsigned shift = 39 - 9 * unsigned(level);
        uint64_t index = (address >> shift) & 0x1FF;
        uint64_t entry = table | (index << 3);
        const uint8_t* bytes = entry >= ramBase ? ram.pointer(entry, 8) : nullptr;
        if (!bytes) {
            notInRAM(level, table);
            break;
        }
        uint64_t descriptor;
        std::memcpy(&descriptor, bytes, 8);
        std::snprintf(buffer, sizeof buffer, "L%d[%" PRIu64 "]@0x%" PRIx64 "=0x%" PRIx64, level, index, entry, descriptor);
        items.push_back(buffer);
        if (!(descriptor & 1) || level == 3 || !(descriptor & 2)) break;
        ++level;
        table = descriptor & 0x0000FFFFFFFFF000ull;
        if ((descriptor >> 30 & 0x3FFFF) == 0) {
            notInRAM(level, table);
            break;
        }
    }
    return joined(items);
}

void CPUDumps::dumpCPU(GuestCPU& cpu, int64_t index) {
    const uint64_t vcpu = cpu.handle();
    GuestMemory ram = cpu.ram();
    if (index == 0 && dumpRAMPath) writePrivateFile(*dumpRAMPath, ram.host, ram.size);

    auto system = [&](SystemRegister r) { return cpu.sysReg(r).value_or(0); };
    std::vector<std::string> items{
        hex("PC", cpu.reg(Reg::pc).value_or(0)), hex("CPSR", cpu.reg(Reg::cpsr).value_or(0)),
        hex("LR", cpu.x(30).value_or(0)), hex("FP", cpu.x(29).value_or(0)),
        hex("SP_EL1", system(SystemRegister::SP_EL1)), hex("SP_EL0", system(SystemRegister::SP_EL0)),
        hex("ELR_EL1", system(SystemRegister::ELR_EL1)), hex("ESR_EL1", system(SystemRegister::ESR_EL1)),
        hex("FAR_EL1", system(SystemRegister::FAR_EL1)), hex("VBAR_EL1", system(SystemRegister::VBAR_EL1)),
        hex("SCTLR_EL1", system(SystemRegister::SCTLR_EL1)), hex("TTBR0_EL1", system(SystemRegister::TTBR0_EL1)),
        hex("CNTV_CTL", system(SystemRegister::CNTV_CTL_EL0)), hex("SPSR_EL1", system(SystemRegister::SPSR_EL1)),
    };
    for (auto& item : xRegisters(cpu, {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 19})) items.push_back(item);
    trace("dump CPU " + std::to_string(index) + ": " + joined(items));

    // A dump shows what it can read; a value the layer refused is marked "(err)".
    uint64_t offset = 0;
    bool masked = false;
    const bool offsetRead = hypervisor::ok(hypervisor::vcpuGetVTimerOffset(vcpu, offset));
    const bool maskRead = hypervisor::ok(hypervisor::vcpuGetVTimerMask(vcpu, masked));
    int64_t untilFires = int64_t(system(SystemRegister::CNTV_CVAL_EL0) + offset - hypervisor::absoluteTime());
    std::vector<std::string> gic{"CVAL-now=" + std::to_string(untilFires) + (offsetRead ? "" : "(err)"),
                                 std::string("vtimerMasked=") + (masked ? "true" : "false") + (maskRead ? "" : "(err)")};
    auto redistributor = [&](const char* label, uint32_t at) {
        uint64_t value = 0;
        bool ok = hypervisor::ok(hypervisor::gicGetRedistributorReg(vcpu, at, value));
        gic.push_back(withStatus(label, ok ? std::optional(value) : std::nullopt));
    };
    redistributor("ISPENDR0", 0x10200);
    redistributor("ISENABLER0", 0x10100);
    redistributor("ISACTIVER0", 0x10300);
    redistributor("TYPER", 0x0008);
    redistributor("IGROUPR0", 0x10080);
    redistributor("IPRIORITYR6", 0x10418);
    redistributor("IPRIORITYR7", 0x1041C);
    redistributor("ICFGR1", 0x10C04);
    auto icc = [&](const char* label, std::optional<hypervisor::ICCRegister> r) {
        uint64_t value = 0;
        bool ok = r && hypervisor::ok(hypervisor::gicGetICCReg(vcpu, *r, value));
        gic.push_back(withStatus(label, ok ? std::optional(value) : std::nullopt));
    };
    using hypervisor::ICCRegister;
    icc("PMR", ICCRegister::ICC_PMR_EL1);
    icc("RPR", std::nullopt);  // the layer does not read the running priority
    icc("IGRPEN1", ICCRegister::ICC_IGRPEN1_EL1);
    icc("AP1R0", ICCRegister::ICC_AP1R0_EL1);
    icc("CTLR", ICCRegister::ICC_CTLR_EL1);
    icc("IGRPEN0", ICCRegister::ICC_IGRPEN0_EL1);
    icc("SRE", ICCRegister::ICC_SRE_EL1);
    // No virtual-interface control registers exist in this layer: every one is an error item.
    for (const char* label : {"HCR", "MISR", "ELRSR", "VMCR", "LR0", "LR1", "LR2", "LR3"}) gic.push_back(withStatus(label, std::nullopt));
    trace("gic CPU " + std::to_string(index) + ": " + joined(gic));
    trace(hex("CNTP_CTL", system(SystemRegister::CNTP_CTL_EL0)));

    if (index == 0) {
        std::vector<std::string> spis;
        auto distributor = [&](const char* label, uint32_t at) {
            uint64_t value = 0;
            bool ok = hypervisor::ok(hypervisor::gicGetDistributorReg(at, value));
            spis.push_back(withStatus(label, ok ? std::optional(value) : std::nullopt));
        };
        distributor("ISENABLER1", 0x104);
        distributor("ISPENDR1", 0x204);
        distributor("ISACTIVER1", 0x304);
        distributor("ICFGR2", 0xC08);
        distributor("IPRIORITYR8", 0x420);
        distributor("IPRIORITYR9", 0x424);
        trace("gic SPIs: " + joined(spis));
    }
    trace("walk FAR: " + describeTableWalk(cpu, system(SystemRegister::FAR_EL1)));
    auto x8 = cpu.x(8);
    if (x8 && *x8 >= 0xFFFF000000000000ull) trace(hex("walk x8", *x8, " ") + ": " + describeTableWalk(cpu, *x8));

    auto pc = cpu.reg(Reg::pc);
    if (!pc) return;
    uint64_t page = *pc & ~(block - 1);
    GuestVirtualMemory memory = cpu.virtualMemory();
    auto code = memory.readBytes(page, int64_t(block));
    writePrivateFile(m_dumpPath, code.data(), code.size());
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "-%" PRIx64 ".bin", page);
    std::filesystem::path copy = m_dumpPath.parent_path() / (m_dumpPath.stem().string() + suffix);
    if (!std::filesystem::exists(copy)) {
        code = memory.readBytes(page, int64_t(block));
        writePrivateFile(copy, code.data(), code.size());
    }
}

void CPUDumps::armVectorBreakpoint(GuestCPU& cpu) {
    if (!catchExceptions) return;
    uint64_t vbar = cpu.sysReg(SystemRegister::VBAR_EL1).value_or(0);
    uint64_t target = vbar + 0x200;
    if (vbar == 0 || target == breakpointAddress) return;
    breakpointAddress = target;
    // Without the trap the breakpoint below never fires: the guest runs on, only its dump is missing.
    traceFailure(hypervisor::vcpuSetTrapDebugExceptions(cpu.handle(), true), "trap debug exceptions");
    cpu.setSysReg(SystemRegister::DBGBVR0_EL1, target);
    cpu.setSysReg(SystemRegister::DBGBCR0_EL1, 0x1E7);
    uint64_t mdscr = cpu.sysReg(SystemRegister::MDSCR_EL1).value_or(0);
    cpu.setSysReg(SystemRegister::MDSCR_EL1, mdscr | 1u << 15);
    trace(hex("breakpoint on exception vector", target, " "));
}

void CPUDumps::reportCaughtException(GuestCPU& cpu) {
    auto system = [&](SystemRegister r) { return cpu.sysReg(r).value_or(0); };
    std::vector<std::string> items{
        hex("ESR_EL1", system(SystemRegister::ESR_EL1)), hex("ELR_EL1", system(SystemRegister::ELR_EL1)),
        hex("FAR_EL1", system(SystemRegister::FAR_EL1)), hex("SPSR_EL1", system(SystemRegister::SPSR_EL1)),
        hex("SP_EL1", system(SystemRegister::SP_EL1)), hex("TTBR0", system(SystemRegister::TTBR0_EL1)),
    };
    for (unsigned n = 0; n <= 30; ++n) items.push_back(hex("x" + std::to_string(n), cpu.x(n).value_or(0)));
    trace("caught exception: " + joined(items));
    trace("walk FAR: " + describeTableWalk(cpu, system(SystemRegister::FAR_EL1)));
    uint64_t x8 = cpu.x(8).value_or(0);
    if (x8 >= 0xFFFF000000000000ull) trace(hex("walk x8", x8, " ") + ": " + describeTableWalk(cpu, x8));
    uint64_t elr = system(SystemRegister::ELR_EL1);
    trace("walk ELR: " + describeTableWalk(cpu, elr));
    if (elr >= ramBase) {
        GuestMemory ram = cpu.ram();
        if (const uint8_t* bytes = ram.pointer(elr & ~(block - 1), block)) writePrivateFile(m_dumpPath, bytes, block);
    }
    cpu.setSysReg(SystemRegister::DBGBCR0_EL1, 0);
    catchExceptions = false;
}

}  // namespace korvane
