#pragma once
// Ids for host objects (resources, contexts): the first id is 1 and an id is never handed out
// again, even after the host object it named is gone, so a late answer about an old object can
// never be taken for a new one.
#include "platform/windows/KernelServices.h"

class VioGpuIdr {
public:
    VioGpuIdr();
    bool Init();
    ULONG GetId();
    void PutId(ULONG id);
    void Close();

private:
    volatile ULONG m_nextId;
};
