#pragma once
// Disk images made with Debian's own tools in place of the Mac's disk-image tool: an MBR-partitioned
// raw image ("CD/DVD master" layout) holding one FAT volume filled from a folder. Every tool runs
// from an argument list with an explicit environment, never through a shell.
#include "platform/dispatch/ChildProcess.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// A tool that ran and failed: which tool, how it ended and what it wrote to standard error.
class Failure : public std::runtime_error {
public:
    Failure(std::string tool, dispatch::ExitStatus status, std::string output);
    ~Failure() override;
    const std::string& tool() const { return m_tool; }
    const dispatch::ExitStatus& status() const { return m_status; }
    const std::string& output() const { return m_output; }

private:
    std::string m_tool;
    dispatch::ExitStatus m_status;
    std::string m_output;
};

struct Outcome {
    dispatch::ExitStatus status;
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs `executable` with `arguments` and `input` on its standard input, waits for it and collects
// what it wrote. Throws std::system_error when the program cannot be started.
Outcome run(const std::string& executable, const std::vector<std::string>& arguments, const std::string& input = {});

// Runs the program at `path` and gives everything it wrote to standard output, as UTF-8 text with
// each invalid byte replaced by U+FFFD, whatever its exit status; none when it cannot be started.
// What it writes to standard error is dropped.
std::optional<std::string> runTool(const std::string& path, const std::vector<std::string>& arguments);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view bytes);

// Writes `image` (replacing a file there): `sizeMiB` MiB with an MBR whose one partition starts at
// 1 MiB and holds a FAT volume named `volumeName` (upper-cased and cut to 11 characters) with the
// contents of `folder`, hidden files and sub-folders included. Throws Failure or std::system_error;
// a failed image is removed.
void makeFATImage(const std::filesystem::path& image, const std::filesystem::path& folder, const std::string& volumeName,
                  uint64_t sizeMiB);

// The byte offset of the FAT volume inside an image made by makeFATImage.
inline constexpr uint64_t fatImagePartitionOffset = 1u << 20;

}  // namespace tools
