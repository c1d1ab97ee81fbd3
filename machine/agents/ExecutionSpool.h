#pragma once
// One guest command job's output on disk: "stdout" and "stderr" in a private folder named after the
// job, under the spool root "brisel-exec" in the user's scratch folder. Files are made on the first
// byte, capped at 1 GiB each, written and read at tracked offsets. Folders are made and files opened
// relative to the root's descriptor without following links, so nothing placed in the root can
// redirect a write.
#include "foundation/UUID.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brisel {

class ExecutionSpool {
public:
    static constexpr int64_t streamCap = int64_t(1) << 30;

    explicit ExecutionSpool(const UUID& job);
    ~ExecutionSpool();
    ExecutionSpool(const ExecutionSpool&) = delete;
    ExecutionSpool& operator=(const ExecutionSpool&) = delete;

    // Appends to standard error (true) or standard output; never fails toward the caller.
    void write(std::span<const uint8_t> bytes, bool standardError);
    std::vector<uint8_t> read(int stream, int64_t offset, int64_t most) const;
    // Closes the files and removes the folder.
    void cleanUp();

    int64_t size(int stream) const { return m_sizes[stream]; }
    bool dropped() const { return m_dropped; }
    const std::string& folderName() const { return m_name; }

    // "<scratch>/brisel-exec", made private on first use. Tests point it elsewhere first.
    static std::filesystem::path root();
    static void setRoot(std::filesystem::path root);
    // Removes entries of the root made more than `age` ago, following no link.
    static void sweepRoot(std::chrono::seconds age);
    // Removes every folder still live (at process exit).
    static void cleanUpLiveFolders();

private:
    std::string m_name;
    std::array<int, 2> m_files{-1, -1};
    std::array<int64_t, 2> m_sizes{0, 0};
    std::array<bool, 2> m_full{false, false};
    bool m_made = false;
    bool m_dropped = false;
    int m_folder = -1;  // the job folder, open while its files are
};

}  // namespace brisel
