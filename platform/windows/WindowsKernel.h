#pragma once
// The kernel services of the Windows model that runs the guest drivers in tests: the current
// interrupt level of each thread, and the faults a driver makes against the kernel's rules
// (a call at too high a level, a request completed twice or never, an object left behind). A
// test ends by asking for the faults; a sound driver leaves none.
#include "platform/windows/WindowsTypes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct KEVENT;

namespace windowsmodel {

class WindowsKernel {
public:
    // The calling thread's interrupt level (PASSIVE_LEVEL until raised).
    static KIRQL currentIrql();

    // Runs at `level` for its lifetime, as a DPC or a port driver's completion does.
    class AtLevel {
    public:
        explicit AtLevel(KIRQL level);
        ~AtLevel();
        AtLevel(const AtLevel&) = delete;
        AtLevel& operator=(const AtLevel&) = delete;

    private:
        KIRQL m_previous;
    };

    // KeRaiseIrql and KeLowerIrql: what spin locks and the DPC runner do to the level.
    static KIRQL raiseIrql(KIRQL level);
    static void lowerIrql(KIRQL level);

    // Records a fault when the caller runs above `highest`; the routine's name goes in the fault.
    static void requireIrqlAtMost(KIRQL highest, const char* routine);
    static void fault(std::string text);
    // The faults recorded since the last call, oldest first.
    static std::vector<std::string> takeFaults();

    // Pool: blocks still allocated. checkPoolEmpty records a fault for each one left (its tag and
    // size) and frees it, so the next test starts clean.
    static size_t poolBlocksInUse();
    static void checkPoolEmpty();

    // Spin locks held by the calling thread must have been released by the end of a test; lock
    // order is learnt from every pair taken nested and a later reversed pair is a fault.
    static void forgetLockOrder();

    // DPCs queued by KeInsertQueueDpc or by a timer falling due; tests step them one at a time.
    static bool runOneDpc();
    static size_t runQueuedDpcs();
    static size_t queuedDpcs();

    // The registry: values by absolute key path and value name (REG_DWORD here).
    static void setRegistryDword(const std::u16string& key, const std::u16string& name, uint32_t value);
    static void removeRegistryValue(const std::u16string& key, const std::u16string& name);
    static void clearRegistry();
    // The driver key IoOpenDeviceRegistryKey opens for a device object; open handles left at
    // checkPoolEmpty are faults.
    static std::u16string driverKeyOf(const void* deviceObject);
    // REG_SZ values written through ZwSetValueKey (texts without their terminating zero), and a
    // switch that makes every write fail.
    static std::u16string registryString(const std::u16string& key, const std::u16string& name);
    static std::optional<uint32_t> registryDword(const std::u16string& key, const std::u16string& name);
    static void failRegistryWrites(bool fail);
    // The PCI location IoGetDeviceProperty reports for a device object (bus, device, function);
    // clearRegistry forgets them.
    static void setPciLocation(const void* deviceObject, uint32_t bus, uint32_t device, uint32_t function);

    // Debug output that passed the component filter (every line the driver printed), in order.
    static std::vector<std::string> takeDebugLines();

    // A window of device registers: accesses through READ_REGISTER_* and WRITE_REGISTER_* to its
    // addresses reach `read` and `write` with the offset inside the window and the width in bytes.
    struct RegisterWindow {
        std::function<uint64_t(uint64_t offset, int width)> read;
        std::function<void(uint64_t offset, int width, uint64_t value)> write;
    };
    static uint8_t* mapRegisters(uint64_t length, RegisterWindow window);
    static void unmapRegisters(uint8_t* address);

    // Device memory (a frame-buffer BAR) at `physical`: MmMapIoSpace maps it, and the mapping's
    // addresses have that physical address. Mappings left at checkPoolEmpty are faults.
    static uint8_t* addDeviceMemory(uint64_t physical, uint64_t length);
    static void removeDeviceMemory(uint64_t physical);
    // Makes the next `count` MmMapIoSpace calls fail (a mapping the system cannot give).
    static void failNextMappings(int count);

    // The named event of that name as user mode would open it (null when none exists), and how
    // many references and handles keep it.
    static KEVENT* namedEvent(const std::u16string& name);
    static int namedEventUsers(const std::u16string& name);

    // Physical memory as a device sees it: the bytes of a live pool or contiguous block at
    // `address`, or null when [address, address + length) is not inside one.
    static uint8_t* physicalMemory(uint64_t address, uint64_t length);
};

}  // namespace windowsmodel
