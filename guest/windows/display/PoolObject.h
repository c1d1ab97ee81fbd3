#pragma once
// Objects the driver creates come from non-paged, no-execute pool with the driver's tag and are
// filled with 0xCD before their constructor runs, so a member a constructor forgets is a visible
// pattern rather than a lucky zero.
#include "platform/windows/KernelServices.h"

constexpr ULONG PoolTag(const char (&letters)[5]) {
    return ULONG(UCHAR(letters[0])) | ULONG(UCHAR(letters[1])) << 8 | ULONG(UCHAR(letters[2])) << 16 |
           ULONG(UCHAR(letters[3])) << 24;
}
constexpr ULONG VIOGPU_POOL_TAG = PoolTag("gVIO");
constexpr ULONG VIOGPU_REGISTRY_PATH_TAG = PoolTag("VgRp");
static_assert(VIOGPU_POOL_TAG == 0x4F495667, "the pool tag reads gVIO in memory");
static_assert(VIOGPU_REGISTRY_PATH_TAG == 0x70526756, "the registry-path tag reads VgRp in memory");

// Eight letters read as one 64-bit number in memory order: the type tag of a handle's object.
constexpr ULONG64 TypeTag(const char (&letters)[9]) {
    ULONG64 value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | UCHAR(letters[i]);
    return value;
}

void* VioGpuAllocateObject(SIZE_T size);
void VioGpuFreeObject(void* object);

struct PoolObject {
    static void* operator new(SIZE_T size) noexcept { return VioGpuAllocateObject(size); }
    static void operator delete(void* object) noexcept { VioGpuFreeObject(object); }
};

// Every object handed to the graphics kernel as a handle: its first virtual operation answers its
// type tag, which the entry points check before they trust a handle.
class TypedObject {
public:
    virtual ULONG64 GetType() const = 0;

protected:
    ~TypedObject() = default;
};
