#pragma once
// Transfer files: a stopped machine's bundle as one compressed archive for another computer, and the
// unpacking of such an archive (also of the container engine's Linux archive).
#include "shared/model/GuestOS.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel {

struct MachineConfig;

class TransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~TransferError() override;
};

namespace MachineTransfer {

inline constexpr const char* fileExtension = "briselvm";

// The machine files of each guest kind, in their order in a transfer file.
const std::vector<std::string>& machineFiles(GuestOS guest);
// The names that go in before config.json: the machine files that exist (never first-start.img),
// then base.json when it exists.
std::vector<std::string> transferFileNames(const std::filesystem::path& bundle, GuestOS guest);
int64_t totalSize(const std::vector<std::string>& names, const std::filesystem::path& bundle);
std::string entryHeader(const std::string& name, uint32_t mode, uint64_t size);

// The configuration that travels: no session, no shared folders, no bridged interface, agent
// control on, not started at login, and no stored password once the guest is provisioned.
MachineConfig transferConfiguration(MachineConfig config);

using Progress = std::function<void(double)>;
using IsCancelled = std::function<bool()>;

// Writes the archive of `names` from `bundle` and then config.json into `temporary` (created with
// exclusive creation). Progress is called at most once per 64 MiB read; a set cancellation throws
// dispatch::Cancelled at the next 4 MiB piece.
void writeArchive(const std::filesystem::path& bundle, const std::vector<std::string>& names, const std::string& configuration,
                  const std::filesystem::path& temporary, const Progress& progress, const IsCancelled& isCancelled);
// The background body of a compression: "<destination>.part" first, then moved over the
// destination; a failure leaves no temporary file and the destination as it was.
void compressFiles(const std::filesystem::path& bundle, const std::vector<std::string>& names, const std::string& configuration,
                   const std::filesystem::path& destination, const Progress& progress, const IsCancelled& isCancelled);

// Unpacks the top-level regular files of `archive` whose names are in `names` into the new folder
// `destination` (its parent must exist). Anything else in the archive is skipped; files are created
// anew (never over a file or through a link) and runs of zeros are left as holes.
void extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const std::set<std::string>& names, const Progress& progress, const IsCancelled& isCancelled);

}  // namespace MachineTransfer
}  // namespace brisel
