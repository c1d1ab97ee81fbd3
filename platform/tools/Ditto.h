#pragma once
// The copy tool's archive mode that the app uses: "-c -k --keepParent <folder> <zip>" writes a zip
// holding the folder itself with everything in it. Resource forks, extended attributes, quarantine
// data and access-control lists don't exist here, so their options are accepted and change nothing.
#include <string>
#include <vector>

namespace tools {

// Runs the tool with `arguments` (without the program name); the exit status: 0 when the zip was
// written, 1 when it failed (a partial zip is removed, the reason goes to standard error), 64 for
// arguments it does not take. Only regular files and folders are stored; links and special files are
// left out, so nothing outside the folder can reach the archive.
int ditto(const std::vector<std::string>& arguments);

}  // namespace tools
