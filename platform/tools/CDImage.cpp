#include "platform/tools/CDImage.h"

#include "platform/tools/Tools.h"

namespace tools {

dispatch::ExitStatus createCDImage(const std::filesystem::path& folder, const std::string& volumeName,
                                   const std::filesystem::path& outputBase, const std::string& xorriso) {
    std::filesystem::path output = outputBase;
    output += ".cdr";
    return run(xorriso, {"-as", "mkisofs", "-quiet", "-V", volumeName, "-R", "-J", "-o", output.string(), folder.string()})
        .status;
}

}  // namespace tools
