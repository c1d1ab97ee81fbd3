#include "guest/windows/display/CPciResources.h"

#include "guest/windows/display/DebugPrint.h"
#include "guest/windows/display/VioDevice.h"

CPciResources::CPciResources() : m_interface(nullptr), m_interruptFlags(0) {
    for (auto& bar : m_bars) bar = CPciBar{0, 0, nullptr, 0, 0};
}

int CPciResources::ReadConfig(ULONG offset, void* buffer, ULONG length) {
    ULONG read = 0;
    NTSTATUS status = m_interface->DxgkCbReadDeviceSpace(m_interface->DeviceHandle, DXGK_WHICHSPACE_CONFIG, buffer,
                                                         offset, length, &read);
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(2, "DxgkCbReadDeviceSpace failed with status 0x%X\n", status);
        return -1;
    }
    if (read != length) {
        VIOGPU_LOG(2, "[%s] read %d bytes at %d\n", "PCIReadConfig", read, offset);
        return -1;
    }
    return 0;
}

bool CPciResources::Init(DXGKRNL_INTERFACE* dxgkInterface, CM_RESOURCE_LIST* resources) {
    VIOGPU_LOG(5, "---> %s\n", "CPciResources::Init");
    m_interface = dxgkInterface;
    ULONG config[16];
    if (ReadConfig(0, config, sizeof config) != 0) {
        VIOGPU_LOG(2, "[%s] could not read PCI config space\n", "CPciResources::Init");
        return false;
    }
    bool memory = false, interrupt = false;
    if (resources) {
        VIOGPU_LOG(5, "---> %s ListCount = %d\n", "CPciResources::Init", resources->Count);
        // Only the first full descriptor is walked: the graphics kernel hands one per PCI function.
        CM_FULL_RESOURCE_DESCRIPTOR& full = resources->List[0];
        for (ULONG i = 0; resources->Count > 0 && i < full.PartialResourceList.Count; ++i) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR& d = full.PartialResourceList.PartialDescriptors[i];
            switch (d.Type) {
            case CmResourceTypePort: VIOGPU_LOG(1, "CmResourceTypePort\n"); break;
            case CmResourceTypeInterrupt:
                m_interruptFlags = d.Flags;
                interrupt = true;
                VIOGPU_LOG(1, (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE)
                                  ? "Found MSI Interrupt vector %d, level %d, affinity 0x%X, flags %X\n"
                                  : "Found Interrupt vector %d, level %d, affinity 0x%X, flags %X\n",
                           d.u.Interrupt.Vector, d.u.Interrupt.Level, ULONG(d.u.Interrupt.Affinity), d.Flags);
                break;
            case CmResourceTypeMemory:
            case CmResourceTypeMemoryLarge: {
                ULONG64 length = d.u.Memory.Length;
                if (d.Type == CmResourceTypeMemoryLarge) {
                    if (d.Flags & 0x200) length <<= 8;
                    else if (d.Flags & 0x400) length <<= 16;
                    else if (d.Flags & 0x800) length <<= 32;
                    else {
                        VIOGPU_LOG(2, "Unsupported large memory type = %d\n", d.Flags);
                        break;
                    }
                }
                int bar = vio_bar_of_address(config, ULONG64(d.u.Memory.Start.QuadPart));
                VIOGPU_LOG(1, "Found IO memory at %08I64X(%d) bar %d\n", d.u.Memory.Start.QuadPart, ULONG(length), bar);
                if (bar >= 0) {
                    // A second start keeps a mapping of the same BAR; the virtio device still uses it.
                    CPciBar& b = m_bars[bar];
                    ULONG64 start = ULONG64(d.u.Memory.Start.QuadPart);
                    PVOID keep = (b.mapped && b.physical == start && b.length == length) ? b.mapped : nullptr;
                    if (b.mapped && !keep) m_interface->DxgkCbUnmapMemory(m_interface->DeviceHandle, b.mapped);
                    b = CPciBar{start, length, keep, 0, 1};
                    memory = true;
                }
                break;
            }
            default: VIOGPU_LOG(2, "Unsupported descriptor type = %d\n", d.Type); break;
            }
        }
    }
    if (!memory || !interrupt) {
        VIOGPU_LOG(1, "[%s] resource enumeration failed memory=%d interrupt=%d\n", "CPciResources::Init", memory,
                   interrupt);
        return false;
    }
    return true;
}

PVOID CPciResources::GetMappedAddress(int bar, ULONG64 offset) {
    if (bar < 0 || bar >= 6) return nullptr;
    CPciBar& b = m_bars[bar];
    if (offset >= b.length) {
        VIOGPU_LOG(2, "[%s] failed to map BAR %d, offset %x\n", "CPciResources::GetMappedAddress", bar, ULONG(offset));
        return nullptr;
    }
    if (b.portSpace && !b.mapPort) return reinterpret_cast<PVOID>(ULONG_PTR(b.physical + offset));
    if (!b.mapped) {
        if (b.length > 0xFFFFFFFFull) {
            VIOGPU_LOG(2, "[%s] BAR at %I64x is %I64u bytes, exceeds the %u-byte DxgkCbMapMemory limit\n", "CPciBar::GetVA",
                       b.physical, b.length, 0xFFFFFFFFu);
            return nullptr;
        }
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = LONGLONG(b.physical);
        NTSTATUS status = m_interface->DxgkCbMapMemory(m_interface->DeviceHandle, physical, ULONG(b.length), b.portSpace,
                                                       0, MmNonCached, &b.mapped);
        if (!NT_SUCCESS(status) || !b.mapped) {
            VIOGPU_LOG(2, "[%s] failed to map memory BAR at %I64x\n", "CPciBar::GetVA", b.physical);
            VIOGPU_LOG(2, "[%s] failed to map BAR %d, offset %x\n", "CPciResources::GetMappedAddress", bar, ULONG(offset));
            b.mapped = nullptr;
            return nullptr;
        }
        VIOGPU_LOG(5, "[%s] mapped memory BAR at %I64x\n", "CPciBar::GetVA", b.physical);
    }
    return static_cast<UCHAR*>(b.mapped) + offset;
}

void CPciResources::ReleaseBarMappings() {
    for (auto& b : m_bars) {
        if (b.mapped && !(b.portSpace && !b.mapPort))
            m_interface->DxgkCbUnmapMemory(m_interface->DeviceHandle, b.mapped);
        b.mapped = nullptr;
    }
}
