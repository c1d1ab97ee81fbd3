#pragma once
// Sizes and copies that respect holes: a machine's disk is a large sparse file whose apparent size says
// little about the bytes it really holds, and a copy that filled the holes could fill the drive.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace brisel {

struct SparseFiles {
    // The bytes of the file's data extents (SEEK_DATA/SEEK_HOLE); 0 when the file cannot be read.
    static uint64_t dataBytes(const std::filesystem::path& file);
    // dataBytes of every regular file under the folder, subfolders included (links not followed);
    // 0 when the folder cannot be listed.
    static uint64_t dataSize(const std::filesystem::path& folder);

    struct CopyObserver {
        // Asked before each entry and between chunks of a file; true stops the copy with
        // files::CopyCancelled.
        std::function<bool()> cancelled;
        // Called after each regular file with the data bytes copied so far in the whole folder, and
        // while a file copies with the running total including that file's progress.
        std::function<void(uint64_t copied)> progress;
    };

    // Copies `source` into `destination`, which is created here (its parent must exist and it must not).
    // Folders are made, symbolic links recreated with the same target text, regular files copied
    // keeping their holes; other kinds of entries are skipped. Throws std::system_error (ENOENT when the
    // source cannot be listed) or files::CopyCancelled; what was copied so far stays for the caller to
    // remove.
    static void copyFolder(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const CopyObserver& observer = {});

    // Forces every file and folder under `folder`, and the folder itself, to storage, so that a rename
    // that follows cannot expose a copy whose contents a crash lost. Throws std::system_error.
    static void syncTree(const std::filesystem::path& folder);
};

// Copies one item. A file is cloned first; when the volume cannot clone or the two paths lie on
// different volumes it is copied sparsely, reporting through `observer` when one is given. Any other
// clone error is thrown. A folder is copied whole (each file cloned where possible). The destination
// must not exist. Throws std::system_error or files::CopyCancelled.
struct CopyProgress {
    std::function<bool()> cancelled;
    std::function<void(uint64_t copied)> progress;
};
void copyFileCloning(const std::filesystem::path& source, const std::filesystem::path& destination,
                     const CopyProgress* observer = nullptr);

}  // namespace brisel
