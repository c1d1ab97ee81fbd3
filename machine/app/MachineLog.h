#pragma once
// A machine process started by the desktop or the main app has its standard error on the null
// device; its log then goes to a file named after its machine in the user's log folder, moved aside
// once it grows past 10 MiB, with a line that marks where each run begins.
#include "foundation/ISO8601.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace brisel {

class MachineLog {
public:
    static constexpr uint64_t sizeLimit = 10'485'760;

    // "<name with / as ->.log" and "<name with / as ->.old.log".
    static std::string fileName(const std::string& machineName);
    static std::string oldFileName(const std::string& machineName);
    // "\n--- <ISO 8601 time> BriselMachine <pid>\n".
    static std::string startLine(Date now, pid_t process);

    // Whether `descriptor` and /dev/null are the same file.
    static bool isNullDevice(int descriptor);

    // In the user's log folder, for standard error.
    static void open(const std::string& machineName);
    // The same with the folder and the descriptor given. Every failure leaves `descriptor` as it was.
    static void open(const std::string& machineName, const std::filesystem::path& folder, int descriptor);
};

inline bool standardErrorIsNull() { return MachineLog::isNullDevice(2); }
inline void openMachineLog(const std::string& machineName) { MachineLog::open(machineName); }

}  // namespace brisel
