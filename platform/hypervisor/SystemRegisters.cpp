// The system registers of the layer's vCPUs: the table of those it reads and writes through the
// core, the counter and timer registers it emulates on its own clock, the identification values
// the owner sets, and the accesses that trap to the host.
#include "platform/hypervisor/LayerState.h"

#include "platform/hypervisor/AbsoluteTime.h"
#include <cstring>

namespace hypervisor {

namespace layer {

namespace {

// The registers this layer reads and writes through the core. Anything else is refused before it
// reaches the core, whose register tables assert on some encodings (identifiers can come from
// saved files).
constexpr SystemRegister listedRegisters[] = {
    SystemRegister::MIDR_EL1,
    SystemRegister::MPIDR_EL1,
    SystemRegister::ID_AA64PFR0_EL1,
    SystemRegister::ID_AA64PFR1_EL1,
    SystemRegister::ID_AA64DFR0_EL1,
    SystemRegister::ID_AA64DFR1_EL1,
    SystemRegister::ID_AA64ISAR0_EL1,
    SystemRegister::ID_AA64ISAR1_EL1,
    SystemRegister::ID_AA64MMFR0_EL1,
    SystemRegister::ID_AA64MMFR1_EL1,
    SystemRegister::ID_AA64MMFR2_EL1,
    SystemRegister::SCTLR_EL1,
    SystemRegister::ACTLR_EL1,
    SystemRegister::CPACR_EL1,
    SystemRegister::TTBR0_EL1,
    SystemRegister::TTBR1_EL1,
    SystemRegister::TCR_EL1,
    SystemRegister::APIAKEYLO_EL1,
    SystemRegister::APIAKEYHI_EL1,
    SystemRegister::APIBKEYLO_EL1,
    SystemRegister::APIBKEYHI_EL1,
    SystemRegister::APDAKEYLO_EL1,
    SystemRegister::APDAKEYHI_EL1,
    SystemRegister::APDBKEYLO_EL1,
    SystemRegister::APDBKEYHI_EL1,
    SystemRegister::APGAKEYLO_EL1,
    SystemRegister::APGAKEYHI_EL1,
    SystemRegister::SPSR_EL1,
    SystemRegister::ELR_EL1,
    SystemRegister::SP_EL0,
    SystemRegister::SP_EL1,
    SystemRegister::AFSR0_EL1,
    SystemRegister::AFSR1_EL1,
    SystemRegister::ESR_EL1,
    SystemRegister::FAR_EL1,
    SystemRegister::PAR_EL1,
    SystemRegister::MAIR_EL1,
    SystemRegister::AMAIR_EL1,
    SystemRegister::VBAR_EL1,
    SystemRegister::CONTEXTIDR_EL1,
    SystemRegister::TPIDR_EL1,
    SystemRegister::CNTKCTL_EL1,
    SystemRegister::CSSELR_EL1,
    SystemRegister::TPIDR_EL0,
    SystemRegister::TPIDRRO_EL0,
    SystemRegister::CNTP_CTL_EL0,
    SystemRegister::CNTP_CVAL_EL0,
    SystemRegister::CNTV_CTL_EL0,
    SystemRegister::CNTV_CVAL_EL0,
    SystemRegister::MDCCINT_EL1,
    SystemRegister::MDSCR_EL1,
    SystemRegister::DBGBVR0_EL1,
    SystemRegister::DBGBCR0_EL1,
    SystemRegister::DBGWVR0_EL1,
    SystemRegister::DBGWCR0_EL1,
    SystemRegister::DBGBVR1_EL1,
    SystemRegister::DBGBCR1_EL1,
    SystemRegister::DBGWVR1_EL1,
    SystemRegister::DBGWCR1_EL1,
    SystemRegister::DBGBVR2_EL1,
    SystemRegister::DBGBCR2_EL1,
    SystemRegister::DBGWVR2_EL1,
    SystemRegister::DBGWCR2_EL1,
    SystemRegister::DBGBVR3_EL1,
    SystemRegister::DBGBCR3_EL1,
    SystemRegister::DBGWVR3_EL1,
    SystemRegister::DBGWCR3_EL1,
    SystemRegister::DBGBVR4_EL1,
    SystemRegister::DBGBCR4_EL1,
    SystemRegister::DBGWVR4_EL1,
    SystemRegister::DBGWCR4_EL1,
    SystemRegister::DBGBVR5_EL1,
    SystemRegister::DBGBCR5_EL1,
    SystemRegister::DBGWVR5_EL1,
    SystemRegister::DBGWCR5_EL1,
    SystemRegister::DBGBVR6_EL1,
    SystemRegister::DBGBCR6_EL1,
    SystemRegister::DBGWVR6_EL1,
    SystemRegister::DBGWCR6_EL1,
    SystemRegister::DBGBVR7_EL1,
    SystemRegister::DBGBCR7_EL1,
    SystemRegister::DBGWVR7_EL1,
    SystemRegister::DBGWCR7_EL1,
    SystemRegister::DBGBVR8_EL1,
    SystemRegister::DBGBCR8_EL1,
    SystemRegister::DBGWVR8_EL1,
    SystemRegister::DBGWCR8_EL1,
    SystemRegister::DBGBVR9_EL1,
    SystemRegister::DBGBCR9_EL1,
    SystemRegister::DBGWVR9_EL1,
    SystemRegister::DBGWCR9_EL1,
    SystemRegister::DBGBVR10_EL1,
    SystemRegister::DBGBCR10_EL1,
    SystemRegister::DBGWVR10_EL1,
    SystemRegister::DBGWCR10_EL1,
    SystemRegister::DBGBVR11_EL1,
    SystemRegister::DBGBCR11_EL1,
    SystemRegister::DBGWVR11_EL1,
    SystemRegister::DBGWCR11_EL1,
    SystemRegister::DBGBVR12_EL1,
    SystemRegister::DBGBCR12_EL1,
    SystemRegister::DBGWVR12_EL1,
    SystemRegister::DBGWCR12_EL1,
    SystemRegister::DBGBVR13_EL1,
    SystemRegister::DBGBCR13_EL1,
    SystemRegister::DBGWVR13_EL1,
    SystemRegister::DBGWCR13_EL1,
    SystemRegister::DBGBVR14_EL1,
    SystemRegister::DBGBCR14_EL1,
    SystemRegister::DBGWVR14_EL1,
    SystemRegister::DBGWCR14_EL1,
    SystemRegister::DBGBVR15_EL1,
    SystemRegister::DBGBCR15_EL1,
    SystemRegister::DBGWVR15_EL1,
    SystemRegister::DBGWCR15_EL1,
};

bool isListed(uint16_t encoding) {
    for (SystemRegister reg : listedRegisters)
        if (static_cast<uint16_t>(reg) == encoding) return true;
    return false;
}

// Registers whose raw state the core cannot read back (it asserts): the layer keeps what the
// owner wrote, so that a save and restore carries them.
bool heldByLayer(uint16_t encoding) {
    return encoding == static_cast<uint16_t>(SystemRegister::MDCCINT_EL1);
}

enum CounterRegister : uint16_t {
    CNTFRQ = enc(3, 3, 14, 0, 0), CNTPCT = enc(3, 3, 14, 0, 1), CNTVCT = enc(3, 3, 14, 0, 2),
    CNTPCTSS = enc(3, 3, 14, 0, 5), CNTVCTSS = enc(3, 3, 14, 0, 6),
    CNTP_TVAL = enc(3, 3, 14, 2, 0), CNTP_CTL = enc(3, 3, 14, 2, 1), CNTP_CVAL = enc(3, 3, 14, 2, 2),
    CNTV_TVAL = enc(3, 3, 14, 3, 0), CNTV_CTL = enc(3, 3, 14, 3, 1), CNTV_CVAL = enc(3, 3, 14, 3, 2),
};

// Registers whose guest accesses exit to the host (EC 0x18): the performance monitors.
bool trapsToHost(unsigned op0, unsigned op1, unsigned crn, unsigned crm) {
    if (op0 != 3) return false;
    if (crn == 9 && crm >= 12 && crm <= 14 && (op1 == 3 || op1 == 0)) return true;  // PMCR.., PMINTEN..
    if (crn == 14 && crm >= 8 && op1 == 3) return true;                               // PMEVCNTR, PMEVTYPER
    return false;
}

bool readCPEncoded(uc_engine* uc, uint16_t encoding, uint64_t& value) {
    uc_arm64_cp_reg r{};
    r.op0 = encoding >> 14; r.op1 = (encoding >> 11) & 7; r.crn = (encoding >> 7) & 15; r.crm = (encoding >> 3) & 15;
    r.op2 = encoding & 7;
    if (uc_reg_read(uc, UC_ARM64_REG_CP_REG, &r) != UC_ERR_OK) return false;
    value = r.val;
    return true;
}

void writeDestination(uc_engine* uc, uc_arm64_reg reg, uint64_t value) {
    if (reg == UC_ARM64_REG_XZR || reg == UC_ARM64_REG_WZR || reg == UC_ARM64_REG_INVALID) return;
    uc_reg_write(uc, reg, &value);
}

void skipInstruction(uc_engine* uc) {
    uint64_t pc = readReg(uc, UC_ARM64_REG_PC) + 4;
    uc_reg_write(uc, UC_ARM64_REG_PC, &pc);
}

// Counter and timer registers, emulated on the layer's clock. True when handled.
bool counterAccess(VCPUState& v, uint16_t e, bool read, uint64_t& value) {
    uint64_t now = absoluteTime();
    GuestTimer* t = nullptr;
    uint64_t offset = 0;
    switch (e) {
    case CNTFRQ: if (read) value = counterFrequency; return true;
    case CNTPCT: case CNTPCTSS: if (read) value = now; return true;
    case CNTVCT: case CNTVCTSS: if (read) value = now - v.vtimerOffset; return true;
    case CNTV_CTL: case CNTV_CVAL: case CNTV_TVAL: t = &v.vtimer; offset = v.vtimerOffset; break;
    case CNTP_CTL: case CNTP_CVAL: case CNTP_TVAL: t = &v.ptimer; break;
    default: return false;
    }
    uint64_t count = now - offset;
    uint16_t kind = e & 7;  // op2: 0 TVAL, 1 CTL, 2 CVAL
    if (read) {
        if (kind == 1) value = (t->ctl & 3) | ((t->ctl & 1) && count >= t->cval ? 4 : 0);
        else if (kind == 2) value = t->cval;
        else value = uint64_t(uint32_t(t->cval - count));
        return true;
    }
    if (kind == 1) t->ctl = value & 3;
    else if (kind == 2) t->cval = value;
    else t->cval = count + uint64_t(int64_t(int32_t(uint32_t(value))));
    v.attention.fetch_or(timer);
    return true;
}

uint32_t systemRegisterHook(VCPUState& v, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, bool read) {
    uint16_t e = enc(cp->op0, cp->op1, cp->crn, cp->crm, cp->op2);
    if (GICModel::isICC(e)) {
        // The core does not know these registers: skip the instruction ourselves.
        if (v.vm->gic) {
            uint64_t value = 0;
            if (read) {
                v.vm->gic->readICC(v.index, e, value);
                writeDestination(v.uc, reg, value);
            } else {
                v.vm->gic->writeICC(v.index, e, cp->val);
            }
        } else if (read) {
            writeDestination(v.uc, reg, 0);
        }
        skipInstruction(v.uc);
        return 1;
    }
    uint64_t value = cp->val;
    if (counterAccess(v, e, read, value)) {
        if (read) writeDestination(v.uc, reg, value);
        return 1;
    }
    if (read) {
        if (auto it = v.idOverrides.find(e); it != v.idOverrides.end()) {
            writeDestination(v.uc, reg, it->second);
            return 1;
        }
    }
    if (trapsToHost(cp->op0, cp->op1, cp->crn, cp->crm)) {
        uint64_t el = (readReg(v.uc, UC_ARM64_REG_PSTATE) >> 2) & 3;
        if (el == 1) {
            // The core traps the access to EL2 (MDCR_EL2.TPM); the interrupt hook turns it into an exit.
            v.sysTrapPending = true;
            v.sysTrapPC = readReg(v.uc, UC_ARM64_REG_PC);
        }
    }
    return 0;
}

}  // namespace

// The core's "max" model advertises features whose instructions and registers this layer's EL3
// and EL2 settings trap (SVE and SME through CPTR, pointer authentication through HCR_EL2.API,
// MTE through SCR_EL3.ATA): the guest would take those traps at levels the machine does not have.
// The layer supports none of them, so the guest never sees them; BTI needs no trap and stays.
void hideTrappedFeatures(VCPUState& v) {
    auto field = [](unsigned shift) { return uint64_t(0xF) << shift; };
    struct Hidden {
        uint16_t encoding;
        uint64_t mask;
    };
    const Hidden hidden[] = {
        {enc(3, 0, 0, 4, 0), field(32)},                                   // ID_AA64PFR0: SVE
        {enc(3, 0, 0, 4, 1), field(8) | field(24)},                        // ID_AA64PFR1: MTE, SME
        {enc(3, 0, 0, 4, 4), ~uint64_t(0)},                                // ID_AA64ZFR0: all of SVE
        {enc(3, 0, 0, 4, 5), ~uint64_t(0)},                                // ID_AA64SMFR0: all of SME
        {enc(3, 0, 0, 6, 1), field(4) | field(8) | field(24) | field(28)},  // ID_AA64ISAR1: APA, API, GPA, GPI
        {enc(3, 0, 0, 6, 2), field(8) | field(12)},                        // ID_AA64ISAR2: GPA3, APA3
    };
    for (const Hidden& h : hidden) {
        uint64_t value = readCP(v.uc, 3, 0, 0, (h.encoding >> 3) & 15, h.encoding & 7);
        v.idOverrides[h.encoding] = value & ~h.mask;
    }
}

uint64_t readCP(uc_engine* uc, unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2) {
    uc_arm64_cp_reg r{};
    r.op0 = op0; r.op1 = op1; r.crn = crn; r.crm = crm; r.op2 = op2;
    if (uc_reg_read(uc, UC_ARM64_REG_CP_REG, &r) != UC_ERR_OK) return 0;
    return r.val;
}

bool writeCP(uc_engine* uc, uint16_t encoding, uint64_t value) {
    uc_arm64_cp_reg r{};
    r.op0 = encoding >> 14; r.op1 = (encoding >> 11) & 7; r.crn = (encoding >> 7) & 15; r.crm = (encoding >> 3) & 15;
    r.op2 = encoding & 7; r.val = value;
    return uc_reg_write(uc, UC_ARM64_REG_CP_REG, &r) == UC_ERR_OK;
}

uint32_t mrsHook(uc_engine*, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* data) {
    return systemRegisterHook(*static_cast<VCPUState*>(data), reg, cp, true);
}
uint32_t msrHook(uc_engine*, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* data) {
    return systemRegisterHook(*static_cast<VCPUState*>(data), reg, cp, false);
}

}  // namespace layer

using namespace layer;

Status vcpuGetSysReg(VCPU vcpu, SystemRegister reg, uint64_t& value) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        uint16_t e = static_cast<uint16_t>(reg);
        if (e == static_cast<uint16_t>(SystemRegister::MPIDR_EL1)) {
            value = v.mpidr;
            return Status::success;
        }
        if (auto it = v.idOverrides.find(e); it != v.idOverrides.end()) {
            value = it->second;
            return Status::success;
        }
        if (counterAccess(v, e, true, value)) return Status::success;
        if (heldByLayer(e)) {
            auto it = v.heldRegisters.find(e);
            value = it == v.heldRegisters.end() ? 0 : it->second;
            return Status::success;
        }
        if (reg == SystemRegister::SP_EL0) return uc_reg_read(v.uc, UC_ARM64_REG_SP_EL0, &value) == UC_ERR_OK ? Status::success : Status::error;
        if (reg == SystemRegister::SP_EL1) return uc_reg_read(v.uc, UC_ARM64_REG_SP_EL1, &value) == UC_ERR_OK ? Status::success : Status::error;
        if (!isListed(e)) return Status::unsupported;
        return readCPEncoded(v.uc, e, value) ? Status::success : Status::unsupported;
    });
}

Status vcpuSetSysReg(VCPU vcpu, SystemRegister reg, uint64_t value) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        uint16_t e = static_cast<uint16_t>(reg);
        if (reg == SystemRegister::MPIDR_EL1) {
            v.mpidr = value;
            writeCP(v.uc, enc(3, 4, 0, 0, 5), value);
            if (v.vm->gic) v.vm->gic->setAffinity(v.index, value);
            return Status::success;
        }
        // Identification registers are fixed in the core; the guest reads what the owner set.
        if ((e >> 7) == (enc(3, 0, 0, 0, 0) >> 7) && (e & 0x3F) >= (4 << 3)) {
            v.idOverrides[e] = value;
            return Status::success;
        }
        uint64_t copy = value;
        if (counterAccess(v, e, false, copy)) return Status::success;
        if (heldByLayer(e)) {
            v.heldRegisters[e] = value;
            return Status::success;
        }
        if (reg == SystemRegister::SP_EL0) return uc_reg_write(v.uc, UC_ARM64_REG_SP_EL0, &value) == UC_ERR_OK ? Status::success : Status::error;
        if (reg == SystemRegister::SP_EL1) return uc_reg_write(v.uc, UC_ARM64_REG_SP_EL1, &value) == UC_ERR_OK ? Status::success : Status::error;
        if (!isListed(e) || !writeCP(v.uc, e, value)) return Status::unsupported;
        if ((e >> 14) == 2 && (reg == SystemRegister::MDSCR_EL1 || (e & 6) == 4)) updateBreakpoints(v);  // DBGBVR/DBGBCR
        return Status::success;
    });
}

}  // namespace hypervisor
