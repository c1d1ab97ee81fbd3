#pragma once
// One shared folder of a machine: the name the guest sees it under and the host folder behind it.
#include <string>

namespace korvane {

struct FolderShare {
    std::string name;    // the directory under which the guest sees the folder
    std::string folder;  // host path of the folder
    bool readOnly = false;
    // In a read-only share, removing files and directories stays allowed.
    bool deletesWhenReadOnly = false;
};

}  // namespace korvane
