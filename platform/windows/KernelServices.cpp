// The kernel services of the Windows model (KernelServices.h): pool blocks are real heap blocks
// that the model tracks by address, so leaks, wrong tags and double frees are faults, and a
// block's address doubles as its physical address for devices; spin locks spin on their word and
// learn the order they are nested in; timers run on the injectable clock and queue their DPCs,
// which tests run one at a time at DISPATCH_LEVEL.
#include "platform/dispatch/Clock.h"
#include "platform/windows/KernelServices.h"
#include "platform/windows/WindowsKernel.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

using windowsmodel::WindowsKernel;

namespace {

struct Block {
    uint64_t size;
    ULONG tag;
    bool contiguous;
};

struct Armed {
    PKTIMER timer;
    PKDPC dpc;
    LONG periodMs;
    dispatch::Clock::TimerID clockTimer;
};

struct Kernel {
    std::mutex lock;
    std::map<uintptr_t, Block> blocks;
    std::set<std::pair<uintptr_t, uintptr_t>> lockOrder;  // (first, then) pairs seen nested
    std::deque<PKDPC> dpcs;
    std::map<ULONG64, Armed> timers;
    ULONG64 nextTimer = 1;
    std::map<std::u16string, std::map<std::u16string, uint32_t>> registry;
    std::vector<std::string> debugLines;
    struct Window {
        uint64_t length;
        WindowsKernel::RegisterWindow window;
        uint8_t* storage;
    };
    std::map<uintptr_t, Window> windows;
    std::condition_variable eventChanged;
    struct DeviceMemory {
        uint64_t length;
        std::unique_ptr<uint8_t, decltype(&std::free)> bytes{nullptr, &std::free};
    };
    std::map<uint64_t, DeviceMemory> deviceMemory;         // by physical address
    std::map<uintptr_t, std::pair<uint64_t, uint64_t>> ioMappings;  // address -> physical, length
    int failMappings = 0;
    std::map<uintptr_t, std::u16string> openKeys;  // handle -> key path
    std::map<std::u16string, std::map<std::u16string, std::u16string>> strings;
    bool failWrites = false;
    std::map<uintptr_t, std::array<uint32_t, 3>> pciLocations;
    struct NamedEvent {
        std::unique_ptr<KEVENT> event;
        int references = 0;
        int handles = 0;
    };
    std::map<std::u16string, NamedEvent> namedEvents;
    std::map<uintptr_t, std::u16string> eventHandles;
    uintptr_t nextEventHandle = 0x80000;
    uintptr_t nextKey = 0x1000;
};

Kernel& kernel() {
    static Kernel* instance = new Kernel;
    return *instance;
}

thread_local std::vector<uintptr_t> t_heldLocks;

std::string tagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// The block holding [address, address + length), if any. Caller holds the kernel lock.
const std::pair<const uintptr_t, Block>* blockHolding(Kernel& k, uintptr_t address, uint64_t length) {
    auto it = k.blocks.upper_bound(address);
    if (it == k.blocks.begin()) return nullptr;
    --it;
    uint64_t offset = address - it->first;
    if (offset > it->second.size || length > it->second.size - offset) return nullptr;
    return &*it;
}

PVOID allocate(SIZE_T bytes, ULONG tag, bool zero, bool contiguous) {
    if (bytes == 0) return nullptr;
    // Like the kernel's pool, blocks of a page or more start on a page.
    void* block = (contiguous || bytes >= 4096) ? std::aligned_alloc(4096, (bytes + 4095) & ~SIZE_T(4095))
                                                : std::malloc(bytes);
    if (!block) return nullptr;
    std::memset(block, zero ? 0 : 0xCD, bytes);
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.blocks[uintptr_t(block)] = Block{bytes, tag, contiguous};
    return block;
}

// Frees a block the model knows; what lived in it (a lock's order, an armed timer, a queued DPC)
// goes with it, and a timer or DPC still live in it is a fault.
void release(PVOID address, ULONG tag, bool contiguous, const char* routine) {
    if (!address) {
        WindowsKernel::fault(std::string(routine) + " of a null block");
        return;
    }
    Kernel& k = kernel();
    std::unique_lock guard(k.lock);
    auto it = k.blocks.find(uintptr_t(address));
    if (it == k.blocks.end()) {
        guard.unlock();
        WindowsKernel::fault(std::string(routine) + " of a block that is not allocated");
        return;
    }
    Block block = it->second;
    uintptr_t begin = it->first, end = it->first + block.size;
    std::vector<std::string> faults;
    if (block.contiguous != contiguous) faults.push_back(std::string(routine) + " of a block from the other allocator");
    if (!contiguous && tag != 0 && tag != block.tag)
        faults.push_back(std::string(routine) + " with tag '" + tagText(tag) + "' of a block tagged '" +
                         tagText(block.tag) + "'");
    auto inside = [begin, end](const void* p) { return uintptr_t(p) >= begin && uintptr_t(p) < end; };
    for (auto timer = k.timers.begin(); timer != k.timers.end();) {
        bool gone = inside(timer->second.timer) || inside(timer->second.dpc);
        if (gone) faults.push_back("a block with an armed timer was freed");
        timer = gone ? k.timers.erase(timer) : std::next(timer);  // its clock timer then finds nothing
    }
    for (auto dpc = k.dpcs.begin(); dpc != k.dpcs.end();) {
        bool gone = inside(*dpc);
        if (gone) faults.push_back("a block with a queued DPC was freed");
        dpc = gone ? k.dpcs.erase(dpc) : std::next(dpc);
    }
    for (auto pair = k.lockOrder.begin(); pair != k.lockOrder.end();) {
        bool gone = inside(reinterpret_cast<void*>(pair->first)) || inside(reinterpret_cast<void*>(pair->second));
        pair = gone ? k.lockOrder.erase(pair) : std::next(pair);
    }
    k.blocks.erase(it);
    guard.unlock();
    std::memset(address, 0xDD, block.size);
    std::free(address);
    for (auto& text : faults) WindowsKernel::fault(text);
}

void queueDpc(Kernel& k, PKDPC dpc) {
    if (dpc->Inserted) return;
    dpc->Inserted = 1;
    k.dpcs.push_back(dpc);
}


void timerFired(ULONG64 id) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto it = k.timers.find(id);
    if (it == k.timers.end()) return;
    queueDpc(k, it->second.dpc);
    if (it->second.periodMs > 0) {
        auto clock = dispatch::currentClock();
        it->second.clockTimer = clock->schedule(clock->uptime() + std::chrono::milliseconds(it->second.periodMs),
                                                dispatch::Duration(0), [id] { timerFired(id); });
    } else {
        it->second.timer->Armed = 0;
        k.timers.erase(it);
    }
}

// Windows' formats carry width prefixes the C library does not know: %I64x, %Iu, %ws.
std::string portableFormat(const char* format) {
    std::string out;
    for (const char* p = format; *p; ++p) {
        out += *p;
        if (*p != '%') continue;
        const char* q = p + 1;
        while (*q && std::strchr("-+ #0123456789.", *q)) out += *q++;
        if (std::strncmp(q, "I64", 3) == 0) {
            out += "ll";
            q += 3;
        } else if (*q == 'I' && std::strchr("udxX", q[1])) {
            out += 'z';
            q += 1;
        } else if (q[0] == 'w' && q[1] == 's') {
            out += 'p';  // wide texts are shown by address
            q += 2;
            p = q - 1;
            continue;
        }
        p = q - 1;
    }
    return out;
}

}  // namespace

namespace windowsmodel {

size_t WindowsKernel::poolBlocksInUse() {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    return k.blocks.size();
}

void WindowsKernel::checkPoolEmpty() {
    Kernel& k = kernel();
    std::map<uintptr_t, Block> left;
    {
        std::lock_guard guard(k.lock);
        left = std::exchange(k.blocks, {});
        k.timers.clear();
        k.dpcs.clear();
        k.lockOrder.clear();
    }
    for (auto& [address, block] : left) {
        fault("a pool block of " + std::to_string(block.size) + " bytes with tag '" + tagText(block.tag) +
              "' was never freed");
        std::free(reinterpret_cast<void*>(address));
    }
    std::map<uintptr_t, std::pair<uint64_t, uint64_t>> mappings;
    {
        std::lock_guard guard(k.lock);
        mappings = std::exchange(k.ioMappings, {});
    }
    std::map<uintptr_t, std::u16string> keys;
    {
        std::lock_guard guard(k.lock);
        keys = std::exchange(k.openKeys, {});
    }
    for (size_t i = 0; i < keys.size(); ++i) fault("a registry key handle was never closed");
    std::map<std::u16string, Kernel::NamedEvent> events;
    {
        std::lock_guard guard(k.lock);
        events = std::exchange(k.namedEvents, {});
        k.eventHandles.clear();
    }
    for (auto& [name, event] : events)
        if (event.references > 0 || event.handles > 0) fault("a named event was never released");
    for (auto& [address, mapping] : mappings)
        fault("a mapping of " + std::to_string(mapping.second) + " bytes of device memory was never unmapped");
    if (!t_heldLocks.empty()) fault(std::to_string(t_heldLocks.size()) + " spin lock(s) still held");
    t_heldLocks.clear();
}

void WindowsKernel::forgetLockOrder() {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.lockOrder.clear();
}

bool WindowsKernel::runOneDpc() {
    Kernel& k = kernel();
    PKDPC dpc;
    {
        std::lock_guard guard(k.lock);
        if (k.dpcs.empty()) return false;
        dpc = k.dpcs.front();
        k.dpcs.pop_front();
        dpc->Inserted = 0;
    }
    KIRQL previous = raiseIrql(DISPATCH_LEVEL);
    dpc->Routine(dpc, dpc->Context, dpc->Argument1, dpc->Argument2);
    if (currentIrql() != DISPATCH_LEVEL) fault("a DPC returned at another interrupt level");
    lowerIrql(previous);
    return true;
}

size_t WindowsKernel::runQueuedDpcs() {
    size_t ran = 0;
    while (runOneDpc()) ++ran;
    return ran;
}

size_t WindowsKernel::queuedDpcs() {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    return k.dpcs.size();
}

void WindowsKernel::setRegistryDword(const std::u16string& key, const std::u16string& name, uint32_t value) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.registry[key][name] = value;
}

void WindowsKernel::removeRegistryValue(const std::u16string& key, const std::u16string& name) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto it = k.registry.find(key);
    if (it != k.registry.end()) it->second.erase(name);
}

std::u16string WindowsKernel::driverKeyOf(const void* deviceObject) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", deviceObject);
    std::u16string key = u"\\Registry\\Machine\\System\\Class\\Display\\";
    for (const char* p = text; *p; ++p) key += char16_t(*p);
    return key;
}

std::u16string WindowsKernel::registryString(const std::u16string& key, const std::u16string& name) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto path = k.strings.find(key);
    if (path == k.strings.end()) return {};
    auto value = path->second.find(name);
    return value == path->second.end() ? std::u16string() : value->second;
}

std::optional<uint32_t> WindowsKernel::registryDword(const std::u16string& key, const std::u16string& name) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto path = k.registry.find(key);
    if (path == k.registry.end()) return std::nullopt;
    auto value = path->second.find(name);
    if (value == path->second.end()) return std::nullopt;
    return value->second;
}

void WindowsKernel::setPciLocation(const void* deviceObject, uint32_t bus, uint32_t device, uint32_t function) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.pciLocations[uintptr_t(deviceObject)] = {bus, device, function};
}

KEVENT* WindowsKernel::namedEvent(const std::u16string& name) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto it = k.namedEvents.find(name);
    return it == k.namedEvents.end() ? nullptr : it->second.event.get();
}

int WindowsKernel::namedEventUsers(const std::u16string& name) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto it = k.namedEvents.find(name);
    return it == k.namedEvents.end() ? 0 : it->second.references + it->second.handles;
}

void WindowsKernel::failRegistryWrites(bool fail) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.failWrites = fail;
}

void WindowsKernel::clearRegistry() {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.registry.clear();
    k.strings.clear();
    k.failWrites = false;
    k.pciLocations.clear();
}

std::vector<std::string> WindowsKernel::takeDebugLines() {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    return std::exchange(k.debugLines, {});
}

uint8_t* WindowsKernel::mapRegisters(uint64_t length, RegisterWindow window) {
    Kernel& k = kernel();
    auto* storage = new uint8_t[length ? length : 1];
    std::lock_guard guard(k.lock);
    k.windows[uintptr_t(storage)] = Kernel::Window{length, std::move(window), storage};
    return storage;
}

void WindowsKernel::unmapRegisters(uint8_t* address) {
    Kernel& k = kernel();
    std::unique_lock guard(k.lock);
    auto it = k.windows.find(uintptr_t(address));
    if (it == k.windows.end()) {
        guard.unlock();
        fault("unmapping registers that are not mapped");
        return;
    }
    delete[] it->second.storage;
    k.windows.erase(it);
}

uint8_t* WindowsKernel::addDeviceMemory(uint64_t physical, uint64_t length) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto& memory = k.deviceMemory[physical];
    memory.length = length;
    memory.bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, (length + 4095) & ~uint64_t(4095))));
    std::memset(memory.bytes.get(), 0, length);
    return memory.bytes.get();
}

void WindowsKernel::removeDeviceMemory(uint64_t physical) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.deviceMemory.erase(physical);
}

void WindowsKernel::failNextMappings(int count) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.failMappings = count;
}

uint8_t* WindowsKernel::physicalMemory(uint64_t address, uint64_t length) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    for (auto& [base, memory] : k.deviceMemory)
        if (address >= base && address - base <= memory.length && length <= memory.length - (address - base))
            return memory.bytes.get() + (address - base);
    return blockHolding(k, uintptr_t(address), length) ? reinterpret_cast<uint8_t*>(uintptr_t(address)) : nullptr;
}

}  // namespace windowsmodel

namespace {

// The register window holding [address, address + width), copied out so that the access runs
// without the kernel lock; a window of nothing when no window holds it.
std::optional<WindowsKernel::RegisterWindow> windowAt(volatile void* address, int width, uint64_t* offset) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto it = k.windows.upper_bound(uintptr_t(address));
    if (it == k.windows.begin()) return std::nullopt;
    --it;
    *offset = uintptr_t(address) - it->first;
    if (*offset >= it->second.length || uint64_t(width) > it->second.length - *offset) return std::nullopt;
    return it->second.window;
}

uint64_t registerRead(volatile void* address, int width) {
    uint64_t offset = 0;
    if (auto window = windowAt(address, width, &offset)) return window->read(offset, width);
    WindowsKernel::fault("a register read outside every mapped register window");
    return ~uint64_t(0);
}

void registerWrite(volatile void* address, int width, uint64_t value) {
    uint64_t offset = 0;
    if (auto window = windowAt(address, width, &offset)) return window->write(offset, width, value);
    WindowsKernel::fault("a register write outside every mapped register window");
}

}  // namespace

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    WindowsKernel::requireIrqlAtMost(type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    return allocate(bytes, tag, false, false);
}

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag) {
    WindowsKernel::requireIrqlAtMost((flags & POOL_FLAG_PAGED) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePool2");
    return allocate(bytes, tag, !(flags & POOL_FLAG_UNINITIALIZED), false);
}

VOID ExFreePoolWithTag(PVOID block, ULONG tag) {
    WindowsKernel::requireIrqlAtMost(DISPATCH_LEVEL, "ExFreePoolWithTag");
    release(block, tag, false, "ExFreePoolWithTag");
}

PVOID MmAllocateContiguousMemory(SIZE_T bytes, PHYSICAL_ADDRESS) {
    WindowsKernel::requireIrqlAtMost(DISPATCH_LEVEL, "MmAllocateContiguousMemory");
    return allocate(bytes, 0, false, true);
}

VOID MmFreeContiguousMemory(PVOID block) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "MmFreeContiguousMemory");
    release(block, 0, true, "MmFreeContiguousMemory");
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID address) {
    PHYSICAL_ADDRESS physical{};
    {
        Kernel& k = kernel();
        std::lock_guard guard(k.lock);
        for (auto& [base, memory] : k.deviceMemory) {
            uintptr_t host = uintptr_t(memory.bytes.get());
            if (uintptr_t(address) >= host && uintptr_t(address) - host < memory.length) {
                physical.QuadPart = LONGLONG(base + (uintptr_t(address) - host));
                return physical;
            }
        }
    }
    if (WindowsKernel::physicalMemory(uintptr_t(address), 1)) physical.QuadPart = LONGLONG(uintptr_t(address));
    return physical;
}

VOID KeStallExecutionProcessor(ULONG) {}

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PIRP) {
    WindowsKernel::requireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    auto* mdl = static_cast<PMDL>(allocate(sizeof(MDL), 0x206C644D /* "Mdl " */, true, false));
    if (mdl) *mdl = MDL{virtualAddress, length, 0};
    return mdl;
}

VOID IoFreeMdl(PMDL mdl) {
    if (mdl && mdl->Locked) WindowsKernel::fault("an MDL freed with its pages still locked");
    release(mdl, 0x206C644D, false, "IoFreeMdl");
}

VOID MmProbeAndLockPages(PMDL mdl, char, LOCK_OPERATION) {
    WindowsKernel::requireIrqlAtMost(APC_LEVEL, "MmProbeAndLockPages");
    if (!WindowsKernel::physicalMemory(uintptr_t(mdl->StartVa), mdl->ByteCount))
        WindowsKernel::fault("MmProbeAndLockPages of memory that is not allocated");
    mdl->Locked = 1;
}

VOID MmUnlockPages(PMDL mdl) {
    if (!mdl->Locked) WindowsKernel::fault("MmUnlockPages of pages that are not locked");
    mdl->Locked = 0;
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE) {
    WindowsKernel::requireIrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpace");
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    if (k.failMappings > 0) {
        --k.failMappings;
        return nullptr;
    }
    uint64_t address = uint64_t(physical.QuadPart);
    for (auto& [base, memory] : k.deviceMemory)
        if (address >= base && address - base <= memory.length && bytes <= memory.length - (address - base)) {
            uint8_t* host = memory.bytes.get() + (address - base);
            k.ioMappings[uintptr_t(host)] = {address, bytes};
            return host;
        }
    return nullptr;
}

VOID MmUnmapIoSpace(PVOID address, SIZE_T bytes) {
    Kernel& k = kernel();
    std::unique_lock guard(k.lock);
    auto it = k.ioMappings.find(uintptr_t(address));
    bool known = it != k.ioMappings.end() && it->second.second == bytes;
    if (known) k.ioMappings.erase(it);
    guard.unlock();
    if (!known) WindowsKernel::fault("MmUnmapIoSpace of a range that is not mapped as given");
}

VOID KeBugCheckEx(ULONG code, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
    char text[64];
    std::snprintf(text, sizeof text, "bug check 0x%08X", code);
    WindowsKernel::fault(text);
}

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (WindowsKernel::currentIrql() != DISPATCH_LEVEL)
        WindowsKernel::fault("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    uintptr_t self = uintptr_t(lock);
    for (uintptr_t held : t_heldLocks)
        if (held == self) {
            WindowsKernel::fault("a spin lock acquired twice by one thread");
            return;
        }
    {
        Kernel& k = kernel();
        std::vector<std::string> faults;
        {
            std::lock_guard guard(k.lock);
            for (uintptr_t held : t_heldLocks) {
                if (k.lockOrder.count({self, held})) faults.push_back("spin locks taken in both orders");
                k.lockOrder.insert({held, self});
            }
        }
        for (auto& text : faults) WindowsKernel::fault(text);
    }
    while (__atomic_exchange_n(lock, ULONG_PTR(1), __ATOMIC_ACQUIRE) != 0) {
    }
    t_heldLocks.push_back(self);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    uintptr_t self = uintptr_t(lock);
    for (auto it = t_heldLocks.begin(); it != t_heldLocks.end(); ++it)
        if (*it == self) {
            t_heldLocks.erase(it);
            __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
            return;
        }
    WindowsKernel::fault("a spin lock released that this thread does not hold");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    WindowsKernel::requireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KIRQL previous = WindowsKernel::raiseIrql(DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(lock);
    return previous;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL previous) {
    KeReleaseSpinLockFromDpcLevel(lock);
    WindowsKernel::lowerIrql(previous);
}

KIRQL KeGetCurrentIrql() { return WindowsKernel::currentIrql(); }

VOID KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

VOID KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN signalled) {
    event->State = signalled ? 1 : 0;
    event->Type = type;
}

LONG KeSetEvent(PKEVENT event, LONG, BOOLEAN) {
    WindowsKernel::requireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    LONG previous = event->State;
    event->State = 1;
    k.eventChanged.notify_all();
    return previous;
}

VOID KeClearEvent(PKEVENT event) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    event->State = 0;
}

LONG KeReadStateEvent(PKEVENT event) { return event->State; }

NTSTATUS KeWaitForSingleObject(PVOID object, ULONG, char, BOOLEAN, PLARGE_INTEGER timeout) {
    bool polling = timeout && timeout->QuadPart == 0;
    WindowsKernel::requireIrqlAtMost(polling ? DISPATCH_LEVEL : APC_LEVEL, "KeWaitForSingleObject");
    auto* event = static_cast<PKEVENT>(object);
    Kernel& k = kernel();
    std::unique_lock guard(k.lock);
    auto clock = dispatch::currentClock();
    dispatch::Time deadline = dispatch::distantFuture;
    if (timeout) {
        LONGLONG units = timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart;  // absolute taken as relative
        deadline = clock->uptime() + dispatch::Duration(units * 100);
    }
    bool signalled =
        event->State != 0 || (!polling && clock->waitUntil(guard, k.eventChanged, deadline, [event] { return event->State != 0; }));
    if (!signalled) return STATUS_TIMEOUT;
    if (event->Type == SynchronizationEvent) event->State = 0;
    return STATUS_SUCCESS;
}

VOID KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    *dpc = KDPC{routine, context, nullptr, nullptr, 0};
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    if (dpc->Inserted) return 0;
    dpc->Argument1 = argument1;
    dpc->Argument2 = argument2;
    queueDpc(k, dpc);
    return 1;
}

VOID KeInitializeTimer(PKTIMER timer) { timer->Armed = 0; }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
    WindowsKernel::requireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    BOOLEAN wasSet = KeCancelTimer(timer);
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    ULONG64 id = k.nextTimer++;
    LONGLONG units = dueTime.QuadPart < 0 ? -dueTime.QuadPart : dueTime.QuadPart;
    auto clock = dispatch::currentClock();
    timer->Armed = id;
    k.timers[id] = Armed{timer, dpc, periodMs, 0};
    k.timers[id].clockTimer =
        clock->schedule(clock->uptime() + dispatch::Duration(units * 100), dispatch::Duration(0), [id] { timerFired(id); });
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
    Kernel& k = kernel();
    std::unique_lock guard(k.lock);
    auto it = k.timers.find(timer->Armed);
    if (timer->Armed == 0 || it == k.timers.end()) return 0;
    dispatch::Clock::TimerID clockTimer = it->second.clockTimer;
    k.timers.erase(it);
    timer->Armed = 0;
    guard.unlock();
    dispatch::currentClock()->cancel(clockTimer);
    return 1;
}

VOID KeFlushQueuedDpcs() {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    WindowsKernel::runQueuedDpcs();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency) frequency->QuadPart = 10'000'000;
    LARGE_INTEGER counter;
    counter.QuadPart = dispatch::now().time_since_epoch().count() / 100;
    return counter;
}

ULONG vDbgPrintEx(ULONG component, ULONG, const char* format, va_list arguments) {
    if (component != DPFLTR_DEFAULT_ID) return 0;
    char text[1024];
    std::string portable = portableFormat(format);
    std::vsnprintf(text, sizeof text, portable.c_str(), arguments);
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    k.debugLines.emplace_back(text);
    return 0;
}

ULONG DbgPrintEx(ULONG component, ULONG level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ULONG result = vDbgPrintEx(component, level, format, arguments);
    va_end(arguments);
    return result;
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path, PRTL_QUERY_REGISTRY_TABLE table, PVOID,
                                PVOID) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    if (relativeTo != RTL_REGISTRY_ABSOLUTE || !path || !table) return STATUS_INVALID_PARAMETER;
    Kernel& k = kernel();
    std::unique_lock guard(k.lock);
    auto key = k.registry.find(std::u16string(path));
    if (key == k.registry.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    for (auto* entry = table; entry->QueryRoutine || entry->Name; ++entry) {
        if (!(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) || !entry->Name || !entry->EntryContext)
            return STATUS_INVALID_PARAMETER;
        auto value = key->second.find(std::u16string(entry->Name));
        if (value != key->second.end()) {
            ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
            if ((entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) && expected != REG_DWORD)
                return NTSTATUS(0xC0000024);  // STATUS_OBJECT_TYPE_MISMATCH
            std::memcpy(entry->EntryContext, &value->second, 4);
        } else if (entry->DefaultData && entry->DefaultLength == 4) {
            std::memcpy(entry->EntryContext, entry->DefaultData, 4);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG relativeTo, const WCHAR* path, PRTL_QUERY_REGISTRY_TABLE table,
                                  PVOID context, PVOID environment) {
    return RtlQueryRegistryValues(relativeTo, path, table, context, environment);
}

PVOID MmGetSystemRoutineAddress(PCUNICODE_STRING name) {
    if (name && std::u16string(name->Buffer, name->Length / 2) == u"RtlQueryRegistryValuesEx")
        return reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx);
    return nullptr;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG keyType, ULONG, PHANDLE key) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    if (!device || keyType != PLUGPLAY_REGKEY_DRIVER || !key) return STATUS_INVALID_PARAMETER;
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    uintptr_t handle = k.nextKey++;
    k.openKeys[handle] = WindowsKernel::driverKeyOf(device);
    *key = reinterpret_cast<HANDLE>(handle);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, PCUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS kind, PVOID information,
                         ULONG length, PULONG resultLength) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    if (kind != KeyValuePartialInformation || !name || !information) return STATUS_INVALID_PARAMETER;
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto open = k.openKeys.find(uintptr_t(key));
    if (open == k.openKeys.end()) return NTSTATUS(0xC0000008);  // STATUS_INVALID_HANDLE
    auto path = k.registry.find(open->second);
    if (path == k.registry.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto value = path->second.find(std::u16string(name->Buffer, name->Length / 2));
    if (value == path->second.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    ULONG needed = ULONG(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) + 4;
    if (resultLength) *resultLength = needed;
    if (length < needed) return STATUS_BUFFER_TOO_SMALL;
    auto* partial = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(information);
    partial->TitleIndex = 0;
    partial->Type = REG_DWORD;
    partial->DataLength = 4;
    std::memcpy(partial->Data, &value->second, 4);
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, PCUNICODE_STRING name, ULONG, ULONG type, PVOID data, ULONG size) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto open = k.openKeys.find(uintptr_t(key));
    if (open == k.openKeys.end() || !name) return NTSTATUS(0xC0000008);
    if (k.failWrites) return NTSTATUS(0xC0000022);  // STATUS_ACCESS_DENIED
    std::u16string valueName(name->Buffer, name->Length / 2);
    if (type == REG_DWORD && size == 4) {
        uint32_t value;
        std::memcpy(&value, data, 4);
        k.registry[open->second][valueName] = value;
    } else if (type == REG_SZ && size >= 2 && size % 2 == 0) {
        std::u16string text(static_cast<const char16_t*>(data), size / 2);
        if (text.back() != u'\0') return STATUS_INVALID_PARAMETER;  // a REG_SZ carries its terminating zero
        text.pop_back();
        k.strings[open->second][valueName] = text;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source, BOOLEAN allocateDestination) {
    if (!allocateDestination) return STATUS_NOT_IMPLEMENTED;
    USHORT length = USHORT(source->Length * 2);
    auto* buffer = static_cast<WCHAR*>(allocate(length + 2u, 0x74537452 /* "RtSt" */, true, false));
    if (!buffer) return STATUS_NO_MEMORY;
    for (USHORT i = 0; i < source->Length; ++i) buffer[i] = WCHAR(UCHAR(source->Buffer[i]));
    *destination = UNICODE_STRING{length, USHORT(length + 2), buffer};
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(UNICODE_STRING* string) {
    if (string->Buffer) release(string->Buffer, 0x74537452, false, "RtlFreeUnicodeString");
    string->Buffer = nullptr;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                             PULONG resultLength) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto location = k.pciLocations.find(uintptr_t(device));
    if (location == k.pciLocations.end()) return NTSTATUS(0xC0000034);  // STATUS_OBJECT_NAME_NOT_FOUND
    if (resultLength) *resultLength = 4;
    if (length < 4 || !buffer) return STATUS_BUFFER_TOO_SMALL;
    auto [bus, slot, function] = location->second;
    uint32_t value = property == DevicePropertyBusNumber ? bus : (slot << 16) | function;
    if (property != DevicePropertyBusNumber && property != DevicePropertyAddress) return STATUS_INVALID_PARAMETER;
    std::memcpy(buffer, &value, 4);
    return STATUS_SUCCESS;
}

PKEVENT IoCreateNotificationEvent(UNICODE_STRING* name, PHANDLE handle) {
    WindowsKernel::requireIrqlAtMost(PASSIVE_LEVEL, "IoCreateNotificationEvent");
    if (!name || !handle) return nullptr;
    std::u16string text(name->Buffer, name->Length / 2);
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto& named = k.namedEvents[text];
    if (!named.event) {
        named.event = std::make_unique<KEVENT>();
        named.event->State = 1;  // a new notification event starts signalled
        named.event->Type = NotificationEvent;
    }
    ++named.handles;
    uintptr_t value = k.nextEventHandle++;
    k.eventHandles[value] = text;
    *handle = reinterpret_cast<HANDLE>(value);
    return named.event.get();
}

namespace {
void changeReferences(PVOID object, int by) {
    Kernel& k = kernel();
    std::unique_lock guard(k.lock);
    for (auto it = k.namedEvents.begin(); it != k.namedEvents.end(); ++it)
        if (it->second.event.get() == object) {
            it->second.references += by;
            if (it->second.references < 0) {
                guard.unlock();
                WindowsKernel::fault("ObDereferenceObject of an object without references");
                return;
            }
            if (it->second.references == 0 && it->second.handles == 0) k.namedEvents.erase(it);
            return;
        }
    guard.unlock();
    WindowsKernel::fault("a reference to an object the kernel does not know");
}
}  // namespace

VOID ObReferenceObject(PVOID object) { changeReferences(object, 1); }
VOID ObDereferenceObject(PVOID object) { changeReferences(object, -1); }

NTSTATUS ZwClose(HANDLE handle) {
    Kernel& k = kernel();
    std::lock_guard guard(k.lock);
    auto event = k.eventHandles.find(uintptr_t(handle));
    if (event != k.eventHandles.end()) {
        auto named = k.namedEvents.find(event->second);
        k.eventHandles.erase(event);
        if (named != k.namedEvents.end() && --named->second.handles == 0 && named->second.references == 0)
            k.namedEvents.erase(named);
        return STATUS_SUCCESS;
    }
    return k.openKeys.erase(uintptr_t(handle)) ? STATUS_SUCCESS : NTSTATUS(0xC0000008);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* address) { return UCHAR(registerRead(address, 1)); }
USHORT READ_REGISTER_USHORT(volatile USHORT* address) { return USHORT(registerRead(address, 2)); }
ULONG READ_REGISTER_ULONG(volatile ULONG* address) { return ULONG(registerRead(address, 4)); }
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* address, UCHAR value) { registerWrite(address, 1, value); }
VOID WRITE_REGISTER_USHORT(volatile USHORT* address, USHORT value) { registerWrite(address, 2, value); }
VOID WRITE_REGISTER_ULONG(volatile ULONG* address, ULONG value) { registerWrite(address, 4, value); }

}  // extern "C"
