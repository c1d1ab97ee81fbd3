#include "guest/windows/display/VioGpuIdr.h"

#include "guest/windows/display/DebugPrint.h"

VioGpuIdr::VioGpuIdr() : m_nextId(1) {}

// The counter starts at 1 with the object and keeps counting across a stop and a second start,
// so ids the host may still know from the first start are not handed out again.
bool VioGpuIdr::Init() { return true; }

ULONG VioGpuIdr::GetId() {
    ULONG id = __atomic_fetch_add(&m_nextId, 1u, __ATOMIC_SEQ_CST);
    VIOGPU_LOG(5, "[%s] id = %d\n", "VioGpuIdr::GetId", id);
    return id;
}

void VioGpuIdr::PutId(ULONG id) { VIOGPU_LOG(5, "[%s] id = %d (retired)\n", "VioGpuIdr::PutId", id); }

void VioGpuIdr::Close() {}
