#pragma once
// The device's PCI BARs from its translated resources, mapped on first use through the graphics
// kernel, and whether its interrupt is message-signalled.
#include "platform/windows/Dxgk.h"

struct CPciBar {
    ULONG64 physical;
    ULONG64 length;
    PVOID mapped;
    UCHAR portSpace;
    UCHAR mapPort;
};

class CPciResources {
public:
    CPciResources();
    void SetInterface(DXGKRNL_INTERFACE* dxgkInterface) { m_interface = dxgkInterface; }
    bool Init(DXGKRNL_INTERFACE* dxgkInterface, CM_RESOURCE_LIST* resources);
    PVOID GetMappedAddress(int bar, ULONG64 offset);
    // Unmaps every memory BAR that was mapped.
    void ReleaseBarMappings();
    const CPciBar& Bar(int bar) const { return m_bars[bar]; }
    bool IsMessageInterrupt() const { return (m_interruptFlags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0; }
    // PCI configuration space through the graphics kernel: 0 when exactly `length` bytes were read.
    int ReadConfig(ULONG offset, void* buffer, ULONG length);

private:
    DXGKRNL_INTERFACE* m_interface;
    USHORT m_interruptFlags;
    CPciBar m_bars[6];
};
