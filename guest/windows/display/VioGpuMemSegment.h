#pragma once
// Memory the host reaches page by page: zeroed non-paged memory the segment allocates and locks,
// or mapped physical memory (a device BAR). It keeps an MDL and a list of its pages, which users
// turn into backing entries for host resources. A VioGpuObj is a sized claim on a segment.
#include "guest/windows/display/PoolObject.h"

NTSTATUS MapFrameBuffer(PHYSICAL_ADDRESS physical, ULONG length, PVOID* address);
VOID UnmapFrameBuffer(PVOID address, ULONG length);

class VioGpuMemSegment {
public:
    VioGpuMemSegment();
    ~VioGpuMemSegment();
    VioGpuMemSegment(const VioGpuMemSegment&) = delete;
    VioGpuMemSegment& operator=(const VioGpuMemSegment&) = delete;

    // `physical` 0: system memory.
    bool Init(ULONG64 size, ULONG64 physical);
    void Close();

    PVOID Address() const { return m_address; }
    ULONG64 Size() const { return m_size; }
    PSCATTER_GATHER_LIST Pages() const { return m_pages; }
    bool IsSystemMemory() const { return m_systemMemory; }
    bool IsMapped() const { return m_mapped; }

private:
    bool m_systemMemory;
    bool m_mapped;
    PSCATTER_GATHER_LIST m_pages;
    PVOID m_address;
    PMDL m_mdl;
    ULONG64 m_size;
};

class VioGpuObj {
public:
    VioGpuObj();
    bool Init(ULONG64 size, VioGpuMemSegment* segment);
    ULONG ResourceId() const { return m_resourceId; }
    void SetResourceId(ULONG id) { m_resourceId = id; }
    ULONG64 Size() const { return m_size; }
    VioGpuMemSegment* Segment() const { return m_segment; }

private:
    ULONG m_resourceId;
    ULONG64 m_size;
    VioGpuMemSegment* m_segment;
};
