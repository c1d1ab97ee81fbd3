#pragma once
// The virtual machine's GICv3: a distributor, one redistributor per vCPU (in creation order), the
// CPU interface through the ICC_* system registers, and an MSI frame that turns writes of an
// INTID into edge-triggered SPIs. Created once per VM, before any vCPU, and destroyed with it.
// Interrupts may be raised from any thread; a vCPU running guest code is made to take a newly
// pending interrupt at its next block boundary, and one sleeping outside a run sees it at its
// next run (waking sleepers is the owner's business).
#include "platform/hypervisor/Hypervisor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace hypervisor {

// Where the GIC's frames sit and which INTIDs the MSI frame may raise. Each setter checks its
// argument (64 KiB alignment of bases; an MSI range inside the SPIs) and returns badArgument.
class GICConfiguration {
public:
    [[nodiscard]] Status setDistributorBase(uint64_t address);
    [[nodiscard]] Status setRedistributorBase(uint64_t address);
    [[nodiscard]] Status setMSIRegionBase(uint64_t address);
    [[nodiscard]] Status setMSIInterruptRange(uint32_t base, uint32_t count);

    uint64_t distributorBase = 0;
    uint64_t redistributorBase = 0;
    uint64_t msiRegionBase = 0;
    uint32_t msiBase = 0;
    uint32_t msiCount = 0;
    bool hasDistributor = false;
    bool hasRedistributor = false;
    bool hasMSIRegion = false;
};

// Creates the GIC of the existing VM. Its frames become devices of the guest's memory map.
[[nodiscard]] Status gicCreate(const GICConfiguration& configuration);

// The owner's wake-up for vCPUs it holds in WFI: called with a vCPU's index whenever an interrupt
// may have become pending for it (an SGI from another vCPU, an SPI, a register write), on any
// thread and with the GIC's lock held, so it must be quick and must not call into the layer. Set
// it after gicCreate and before any vCPU runs; an empty function removes it.
[[nodiscard]] Status gicSetWakeHandler(std::function<void(uint32_t index)> handler);

// Sizes and ranges the guest's tables describe.
[[nodiscard]] Status gicGetDistributorSize(size_t& size);
[[nodiscard]] Status gicGetRedistributorSize(size_t& size);  // one vCPU's redistributor
[[nodiscard]] Status gicGetMSIRegionSize(size_t& size);
[[nodiscard]] Status gicGetSPIInterruptRange(uint32_t& base, uint32_t& count);

// Drives the level of a shared peripheral interrupt (INTID 32 and up).
[[nodiscard]] Status gicSetSPI(uint32_t intid, bool level);
// A message-signalled interrupt: as if a device wrote intid to the MSI frame's doorbell at
// address (the frame's SETSPI register).
[[nodiscard]] Status gicSendMSI(uint64_t address, uint32_t intid);

// Register reads as the guest would see them: distributor and MSI-frame offsets from their base,
// redistributor offsets from the vCPU's redistributor (its SGI frame starts at 0x10000).
[[nodiscard]] Status gicGetDistributorReg(uint32_t offset, uint64_t& value);
[[nodiscard]] Status gicGetRedistributorReg(VCPU vcpu, uint32_t offset, uint64_t& value);
[[nodiscard]] Status gicGetMSIReg(uint32_t offset, uint64_t& value);
// A vCPU's CPU-interface registers; on the vCPU's own thread.
[[nodiscard]] Status gicGetICCReg(VCPU vcpu, ICCRegister reg, uint64_t& value);
[[nodiscard]] Status gicSetICCReg(VCPU vcpu, ICCRegister reg, uint64_t value);

// The whole controller's state (distributor, every redistributor, pending and active interrupts)
// as an opaque blob, valid only for this layer. gicStateCreate captures it.
class GICState {
public:
    [[nodiscard]] Status getSize(size_t& size) const;
    [[nodiscard]] Status getData(void* data) const;  // getSize bytes

    std::vector<uint8_t> bytes;
};
[[nodiscard]] std::unique_ptr<GICState> gicStateCreate();  // nullptr when there is no GIC
// Loads a blob; badArgument when it is not one of ours or was made for another vCPU count.
[[nodiscard]] Status gicSetState(const void* data, size_t size);

}  // namespace hypervisor
