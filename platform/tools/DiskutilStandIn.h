#pragma once
// What this machine has in place of the Mac's diskutil for ASIF images: an ASIF image is a sparse
// raw file, "attached" as itself. The stand-in answers the commands the image code sends:
//   image create blank --format ASIF --fs None --size <bytes> <path>
//   image attach [--readOnly] --noMount --nobrowse --plist <path>   (dev-entry: the image file)
//   eject <device>
// Failures write a sentence to standard error and end with status 1, as diskutil does.
#include <string>
#include <vector>

namespace tools {

// Runs one command; `output` and `errors` receive what the program writes. Returns the exit status.
int diskutilStandIn(const std::vector<std::string>& arguments, std::string& output, std::string& errors);

}  // namespace tools
