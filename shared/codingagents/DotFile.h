#pragma once
// Settings files that belong to other programs (coding agents, the docker command line): read with a
// size limit and only when the path is a plain file, written back by an atomic replace that keeps
// the file's permission bits and follows links to the real file.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel {

class DotFile {
public:
    // "Brisel can't read ~/.docker/config.json: <reason>" or "Brisel can't write …".
    class Problem : public std::runtime_error {
    public:
        enum class Kind { unreadable, unwritable };
        Problem(Kind kind, std::string path, std::string reason);
        Kind kind() const { return m_kind; }
        const std::string& path() const { return m_path; }
        const std::string& reason() const { return m_reason; }

    private:
        Kind m_kind;
        std::string m_path;
        std::string m_reason;
    };

    // The whole file, or nothing when there is none. Throws Problem (unreadable).
    static std::optional<std::vector<uint8_t>> read(const std::filesystem::path& file, uint64_t maxBytes);
    // Throws Problem (unwritable); a failed write leaves the old file and no temporary.
    static void write(const std::vector<uint8_t>& bytes, const std::filesystem::path& file, mode_t mode, mode_t folderMode);
    // Makes the missing folders, outermost first; failures name `forFile`. Throws Problem (unwritable).
    static void createFolders(const std::filesystem::path& folder, mode_t mode, const std::filesystem::path& forFile);
    // The path with the home folder written as "~".
    static std::string displayPath(const std::filesystem::path& file);
    // The home folder displayPath() shortens; tests set their own.
    static void setHomeFolder(std::optional<std::filesystem::path> home);
};

}  // namespace brisel
