#include "machine/app/ToolsDisk.h"

#include "foundation/UUID.h"
#include "platform/tools/CDImage.h"
#include "shared/model/DecodingError.h"

#include <system_error>

namespace brisel {

namespace fs = std::filesystem;

fs::path makeToolsDisk(const fs::path& folder, const ToolsPayload& payload, const fs::path& temporaryFolder,
                       const std::string& tool) {
    auto tools = payload(folder);
    if (!tools) throw BriselError::message("The Brisel Tools folder couldn't be made.");
    const fs::path destination = folder / "tools.img";
    const fs::path base = temporaryFolder / ("Brisel Tools " + UUID::random().string());
    fs::path output = base;
    output += ".cdr";
    dispatch::ExitStatus status = tools::createCDImage(*tools, "Brisel Tools", base, tool);
    std::error_code ignored;
    if (!status.succeeded() || !fs::exists(output, ignored)) {
        fs::remove(output, ignored);
        int code = status.kind == dispatch::ExitStatus::Kind::exited ? status.code : 128 + status.signal;
        throw BriselError::message("The Brisel Tools disk couldn't be made (hdiutil " + std::to_string(code) + ").");
    }
    try {
        fs::rename(output, destination);
    } catch (const fs::filesystem_error& error) {
        if (error.code() != std::errc::cross_device_link) {
            fs::remove(output, ignored);
            throw;
        }
        // Another file system: copy beside the destination, then move into place.
        fs::path beside = destination;
        beside += ".partial";
        fs::copy_file(output, beside, fs::copy_options::overwrite_existing);
        fs::remove(output, ignored);
        fs::rename(beside, destination);
    }
    return destination;
}

}  // namespace brisel
