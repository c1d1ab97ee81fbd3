#pragma once
// The disk-image tool's "create -srcfolder … -volname … -format UDTO -o <base>": a CD/DVD master
// image of a folder, written to "<base>.cdr". Here the volume is ISO 9660 with Rock Ridge and Joliet
// names (made with xorriso), which every guest that reads CDs mounts.
#include "platform/dispatch/ChildProcess.h"

#include <filesystem>
#include <string>

namespace tools {

// Runs the tool and answers how it ended; throws std::system_error when it cannot be started.
// `xorriso` is the program to run (tests put a failing one in its place).
dispatch::ExitStatus createCDImage(const std::filesystem::path& folder, const std::string& volumeName,
                                   const std::filesystem::path& outputBase,
                                   const std::string& xorriso = "/usr/bin/xorriso");

}  // namespace tools
