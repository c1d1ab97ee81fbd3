#pragma once
// The small FAT disk a new Linux machine reads its install answers from, with the volume label its
// installer (or the rewritten boot menu) looks for.
#include "shared/model/LinuxSetup.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::LinuxMedia {

// The files of a distribution's answers disk, in the order they are written, and its label.
struct AnswerFiles {
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    std::string label;
    std::string installerName;
};
AnswerFiles answerFiles(LinuxDistribution distribution, std::string_view version, bool installsUpdates, bool isTerminal,
                        int64_t diskSize);

// Writes the answers into a temporary folder of the user's scratch folder and makes `destination`
// from it (replacing a file there). A failed image throws BriselError "the answers for the <name>
// installer couldn't be made"; other failures are the file system's or the tools' errors.
void makeAnswersDisk(const std::filesystem::path& destination, LinuxDistribution distribution, std::string_view version,
                     bool installsUpdates, bool isTerminal, int64_t diskSize);
// The same with the temporary folder made under `temporaryParent`.
void makeAnswersDisk(const std::filesystem::path& destination, LinuxDistribution distribution, std::string_view version,
                     bool installsUpdates, bool isTerminal, int64_t diskSize, const std::filesystem::path& temporaryParent);

}  // namespace brisel::LinuxMedia
