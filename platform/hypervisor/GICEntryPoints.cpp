// The interrupt controller's entry points: its configuration, creation, lines and messages, the
// register reads other threads make, the CPU interface of each vCPU and the saved state. The model
// itself is GICModel; its frames are mapped into every engine.
#include "platform/hypervisor/LayerState.h"

#include "platform/hypervisor/GIC.h"
#include <cstring>

namespace hypervisor {

namespace layer {

namespace {

uint64_t gicDistributorRead(uc_engine*, uint64_t offset, unsigned size, void* data) {
    return static_cast<GICModel*>(data)->readDistributor(offset, size);
}
void gicDistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* data) {
    static_cast<GICModel*>(data)->writeDistributor(offset, size, value);
}
uint64_t gicRedistributorRead(uc_engine*, uint64_t offset, unsigned size, void* data) {
    return static_cast<GICModel*>(data)->readRedistributor(offset, size);
}
void gicRedistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* data) {
    static_cast<GICModel*>(data)->writeRedistributor(offset, size, value);
}
uint64_t gicMSIRead(uc_engine*, uint64_t offset, unsigned size, void* data) {
    return static_cast<GICModel*>(data)->readMSI(offset, size);
}
void gicMSIWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* data) {
    static_cast<GICModel*>(data)->writeMSI(offset, size, value);
}

}  // namespace

// The redistributor region covers every vCPU the VM can have, so that the guest finds the
// frames of vCPUs created later at the addresses its tables name.
void mapGIC(uc_engine* uc, GICModel& gic) {
    const GICConfiguration& c = gic.configuration();
    if (c.hasDistributor)
        uc_mmio_map(uc, c.distributorBase, GICModel::distributorSize, gicDistributorRead, &gic, gicDistributorWrite, &gic);
    if (c.hasRedistributor)
        uc_mmio_map(uc, c.redistributorBase, GICModel::redistributorSize * maximumVCPUs, gicRedistributorRead, &gic,
                    gicRedistributorWrite, &gic);
    if (c.hasMSIRegion) uc_mmio_map(uc, c.msiRegionBase, GICModel::msiFrameSize, gicMSIRead, &gic, gicMSIWrite, &gic);
}

}  // namespace layer

using namespace layer;

Status GICConfiguration::setDistributorBase(uint64_t address) {
    if (address & 0xFFFF) return Status::badArgument;
    distributorBase = address;
    hasDistributor = true;
    return Status::success;
}

Status GICConfiguration::setRedistributorBase(uint64_t address) {
    if (address & 0xFFFF) return Status::badArgument;
    redistributorBase = address;
    hasRedistributor = true;
    return Status::success;
}

Status GICConfiguration::setMSIRegionBase(uint64_t address) {
    if (address & 0xFFFF) return Status::badArgument;
    msiRegionBase = address;
    hasMSIRegion = true;
    return Status::success;
}

Status GICConfiguration::setMSIInterruptRange(uint32_t base, uint32_t count) {
    if (base < 32 || count == 0 || base >= GICModel::interruptCount || count > GICModel::interruptCount - base)
        return Status::badArgument;
    msiBase = base;
    msiCount = count;
    return Status::success;
}

Status gicCreate(const GICConfiguration& configuration) {
    VM* vm = g_vm;
    if (!vm) return Status::noDevice;
    if (!configuration.hasDistributor || !configuration.hasRedistributor) return Status::badArgument;
    if (configuration.hasMSIRegion && configuration.msiCount == 0) return Status::badArgument;
    Ticket ticket(*vm);
    std::lock_guard guard(vm->lock);
    if (vm->gic) return Status::busy;
    for (VCPUState* v : vm->vcpus)
        if (v) return Status::illegalGuestState;  // before any vCPU, as on the platform
    vm->gic = std::make_unique<GICModel>(configuration, [vm](uint32_t cpu) {
        // Called with the model's lock held; vm->vcpus only changes under the ticket.
        if (cpu < maximumVCPUs)
            if (VCPUState* v = vm->vcpus[cpu].load()) v->attention.fetch_or(irq);
        if (vm->wakeHandler) vm->wakeHandler(cpu);
    });
    return Status::success;
}

Status gicSetWakeHandler(std::function<void(uint32_t index)> handler) {
    std::shared_lock alive(g_lock);
    if (!g_vm || !g_vm->gic) return Status::noDevice;
    std::lock_guard guard(g_vm->lock);
    g_vm->wakeHandler = std::move(handler);
    return Status::success;
}

Status gicGetDistributorSize(size_t& size) {
    size = GICModel::distributorSize;
    return Status::success;
}

Status gicGetRedistributorSize(size_t& size) {
    size = GICModel::redistributorSize;
    return Status::success;
}

Status gicGetMSIRegionSize(size_t& size) {
    size = GICModel::msiFrameSize;
    return Status::success;
}

Status gicGetSPIInterruptRange(uint32_t& base, uint32_t& count) {
    base = 32;
    count = GICModel::spiCount;
    return Status::success;
}

namespace {
GICModel* currentGIC() {
    VM* vm = g_vm;
    return vm ? vm->gic.get() : nullptr;
}
}  // namespace

Status gicSetSPI(uint32_t intid, bool level) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    return gic ? gic->setSPI(intid, level) : Status::noDevice;
}

Status gicSendMSI(uint64_t address, uint32_t intid) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    return gic ? gic->sendMSI(address, intid) : Status::noDevice;
}

Status gicGetDistributorReg(uint32_t offset, uint64_t& value) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    if (!gic) return Status::noDevice;
    if (offset >= GICModel::distributorSize) return Status::badArgument;
    value = gic->readDistributor(offset, offset >= 0x6000 && offset < 0x8000 ? 8 : 4);
    return Status::success;
}

Status gicGetRedistributorReg(VCPU vcpu, uint32_t offset, uint64_t& value) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    if (!gic) return Status::noDevice;
    if (offset >= GICModel::redistributorSize) return Status::badArgument;
    VM* vm = g_vm;
    uint32_t index;
    {
        std::lock_guard guard(vm->lock);
        if (vcpu >= maximumVCPUs || !vm->vcpus[vcpu]) return Status::badArgument;
        index = vm->vcpus[vcpu].load()->index;
    }
    value = gic->readRedistributor(uint64_t(index) * GICModel::redistributorSize + offset, offset == 0x8 ? 8 : 4);
    return Status::success;
}

Status gicGetMSIReg(uint32_t offset, uint64_t& value) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    if (!gic) return Status::noDevice;
    if (offset >= GICModel::msiFrameSize) return Status::badArgument;
    value = gic->readMSI(offset, 4);
    return Status::success;
}

Status gicGetICCReg(VCPU vcpu, ICCRegister reg, uint64_t& value) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        if (!v.vm->gic) return Status::noDevice;
        return v.vm->gic->readICC(v.index, static_cast<uint16_t>(reg), value) ? Status::success : Status::badArgument;
    });
}

Status gicSetICCReg(VCPU vcpu, ICCRegister reg, uint64_t value) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        if (!v.vm->gic) return Status::noDevice;
        return v.vm->gic->writeICC(v.index, static_cast<uint16_t>(reg), value) ? Status::success : Status::badArgument;
    });
}

Status GICState::getSize(size_t& size) const {
    size = bytes.size();
    return Status::success;
}

Status GICState::getData(void* data) const {
    if (!data) return Status::badArgument;
    std::memcpy(data, bytes.data(), bytes.size());
    return Status::success;
}

std::unique_ptr<GICState> gicStateCreate() {
    GICModel* gic = currentGIC();
    if (!gic) return nullptr;
    auto state = std::make_unique<GICState>();
    state->bytes = gic->saveState();
    return state;
}

Status gicSetState(const void* data, size_t size) {
    GICModel* gic = currentGIC();
    if (!gic) return Status::noDevice;
    if (!data && size) return Status::badArgument;
    return gic->loadState({static_cast<const uint8_t*>(data), size});
}

}  // namespace hypervisor
