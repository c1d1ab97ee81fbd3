#pragma once
// The kernel services of the Windows model that runs the guest drivers in tests: the current
// interrupt level of each thread, and the faults a driver makes against the kernel's rules
// (a call at too high a level, a request completed twice or never, an object left behind). A
// test ends by asking for the faults; a sound driver leaves none.
#include "platform/windows/WindowsTypes.h"

#include <string>
#include <vector>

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

    // Records a fault when the caller runs above `highest`; the routine's name goes in the fault.
    static void requireIrqlAtMost(KIRQL highest, const char* routine);
    static void fault(std::string text);
    // The faults recorded since the last call, oldest first.
    static std::vector<std::string> takeFaults();
};

}  // namespace windowsmodel
