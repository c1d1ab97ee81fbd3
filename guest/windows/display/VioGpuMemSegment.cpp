#include "guest/windows/display/VioGpuMemSegment.h"

#include "guest/windows/display/DebugPrint.h"

namespace {
constexpr ULONG64 kPage = 4096;
}  // namespace

NTSTATUS MapFrameBuffer(PHYSICAL_ADDRESS physical, ULONG length, PVOID* address) {
    if (physical.QuadPart == 0 || length == 0 || !address) {
        VIOGPU_LOG(2, "One of PhysicalAddress.QuadPart (0x%I64x), Length (%lu), VirtualAddress (%p) is NULL or 0\n",
                   physical.QuadPart, length, address);
        return STATUS_INVALID_PARAMETER;
    }
    *address = MmMapIoSpace(physical, length, MmWriteCombined);
    if (!*address) *address = MmMapIoSpace(physical, length, MmNonCached);
    if (!*address) {
        VIOGPU_LOG(2, "MmMapIoSpace returned a NULL buffer when trying to allocate %lu bytes", length);
        return STATUS_NO_MEMORY;
    }
    VIOGPU_LOG(1, "%s PhysicalAddress.QuadPart (0x%I64x), Length (%lu), VirtualAddress (%p)\n", "MapFrameBuffer",
               physical.QuadPart, length, *address);
    return STATUS_SUCCESS;
}

VOID UnmapFrameBuffer(PVOID address, ULONG length) {
    VIOGPU_LOG(1, "%s Length (%lu), VirtualAddress (%p)\n", "UnmapFrameBuffer", length, address);
    if (length == 0 || !address) {
        VIOGPU_LOG(2, "Only one of Length (%lu), VirtualAddress (%p) is NULL or 0", length, address);
        return;
    }
    MmUnmapIoSpace(address, length);
}

VioGpuMemSegment::VioGpuMemSegment()
    : m_systemMemory(false), m_mapped(false), m_pages(nullptr), m_address(nullptr), m_mdl(nullptr), m_size(0) {}

VioGpuMemSegment::~VioGpuMemSegment() { Close(); }

bool VioGpuMemSegment::Init(ULONG64 size, ULONG64 physical) {
    ULONG64 pages = (size + kPage - 1) / kPage;
    VIOGPU_LOG(3, "%s mapping 0x%llx - %u\n", "VioGpuMemSegment::Init", physical, ULONG(pages * kPage));
    if (physical != 0) {
        VIOGPU_LOG(3, "%s using physical memory\n", "VioGpuMemSegment::Init");
        PHYSICAL_ADDRESS address;
        address.QuadPart = LONGLONG(physical);
        NTSTATUS status = MapFrameBuffer(address, ULONG(pages * kPage), &m_address);
        if (!NT_SUCCESS(status)) {
            VIOGPU_LOG(1, "<--- %s MapFrameBuffer failed with Status: 0x%X\n", "VioGpuMemSegment::Init", status);
            return false;
        }
        m_mapped = true;
    } else {
        m_address = ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(pages * kPage), VIOGPU_POOL_TAG);
        VIOGPU_LOG(3, "%s using malloc\n", "VioGpuMemSegment::Init");
        if (!m_address) {
            VIOGPU_LOG(1, "%s insufficient resources to allocate %x bytes\n", "VioGpuMemSegment::Init",
                       ULONG(pages * kPage));
            return false;
        }
        __builtin_memset(m_address, 0, SIZE_T(pages * kPage));
        m_systemMemory = true;
    }
    m_size = pages * kPage;
    m_mdl = IoAllocateMdl(m_address, ULONG(m_size), 0, 0, nullptr);
    if (!m_mdl) {
        VIOGPU_LOG(1, "%s insufficient resources to allocate MDLs\n", "VioGpuMemSegment::Init");
        Close();
        return false;
    }
    // Non-paged pool is resident, so locking its pages does not fail here.
    if (m_systemMemory) MmProbeAndLockPages(m_mdl, KernelMode, IoWriteAccess);
    SIZE_T listBytes = sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT) * SIZE_T(pages);
    m_pages = static_cast<PSCATTER_GATHER_LIST>(ExAllocatePool2(POOL_FLAG_NON_PAGED, listBytes, VIOGPU_POOL_TAG));
    if (!m_pages) {
        VIOGPU_LOG(1, "%s insufficient resources to allocate a %u byte scatter-gather list\n", "VioGpuMemSegment::Init",
                   ULONG(listBytes));
        Close();
        return false;
    }
    auto* page = reinterpret_cast<UCHAR*>(ULONG_PTR(m_address) & ~ULONG_PTR(kPage - 1));
    for (ULONG64 i = 0; i < pages; ++i, page += kPage) {
        PHYSICAL_ADDRESS address = MmGetPhysicalAddress(page);
        if (address.QuadPart == 0) {
            VIOGPU_LOG(1, "%s Invalid PA buf = %p element %d\n", "VioGpuMemSegment::Init", page, ULONG(i));
            break;
        }
        m_pages->Elements[i].Address = address;
        m_pages->Elements[i].Length = ULONG(kPage);
        ++m_pages->NumberOfElements;
    }
    return true;
}

void VioGpuMemSegment::Close() {
    if (m_mdl) {
        if (m_systemMemory) MmUnlockPages(m_mdl);
        IoFreeMdl(m_mdl);
        m_mdl = nullptr;
    }
    if (m_systemMemory) {
        ExFreePoolWithTag(m_address, VIOGPU_POOL_TAG);
    } else if (m_address) {
        UnmapFrameBuffer(m_address, ULONG(m_size));
    }
    m_mapped = false;
    m_address = nullptr;
    if (m_pages) ExFreePoolWithTag(m_pages, VIOGPU_POOL_TAG);
    m_pages = nullptr;
    m_systemMemory = false;
    m_size = 0;
}

VioGpuObj::VioGpuObj() : m_resourceId(0), m_size(0), m_segment(nullptr) {}

bool VioGpuObj::Init(ULONG64 size, VioGpuMemSegment* segment) {
    VIOGPU_LOG(5, "---> %s requested size = %d\n", "VioGpuObj::Init", ULONG(size));
    ULONG64 rounded = (size + kPage - 1) & ~(kPage - 1);
    if (segment->Size() < rounded) {
        VIOGPU_LOG(1, "<--- %s segment size too small = %Iu (%u)\n", "VioGpuObj::Init", SIZE_T(segment->Size()),
                   ULONG(rounded));
        return false;
    }
    m_size = rounded;
    m_segment = segment;
    VIOGPU_LOG(5, "<--- %s size = %Iu\n", "VioGpuObj::Init", SIZE_T(m_size));
    return true;
}
