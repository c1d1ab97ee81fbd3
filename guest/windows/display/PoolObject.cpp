#include "guest/windows/display/PoolObject.h"

void* VioGpuAllocateObject(SIZE_T size) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, size, VIOGPU_POOL_TAG);
    if (block) __builtin_memset(block, 0xCD, size);
    return block;
}

void VioGpuFreeObject(void* object) {
    if (object) ExFreePoolWithTag(object, VIOGPU_POOL_TAG);
}
