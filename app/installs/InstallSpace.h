#pragma once
// Space questions of downloads and installs: which drive a folder is on, whether it has room for a
// need plus a margin, the sentence for what does not fit, and what a failed write means on a drive
// that may be full or unplugged. Free space that cannot be read never blocks anything.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel {

// The byte counts of one catalogue source that the space checks read.
struct Availability {
    int64_t imageBytes = 0;
    int64_t unpackBytes = 0;
    int64_t diskBytes = 0;
    int64_t scratchBytes = 0;
    int64_t downloadedBytes = 0;
};

// Where a download is stored.
struct DownloadPlace {
    enum class Kind { baseOS, machine, folder };
    Kind kind = Kind::baseOS;
    std::string path;  // for folder
};

namespace InstallSpace {

inline constexpr int64_t margin = 1'000'000'000;

std::filesystem::path existingFolder(const std::filesystem::path& url);
std::optional<std::string> driveIdentifier(const std::filesystem::path& url);
std::optional<int64_t> volumeFree(const std::filesystem::path& url);
bool supportsCloning(const std::filesystem::path& url);
std::string volumeName(const std::filesystem::path& url);

struct Volumes {
    std::function<std::optional<std::string>(const std::filesystem::path&)> identifier;
    std::function<std::optional<int64_t>(const std::filesystem::path&)> free;
    std::function<bool(const std::filesystem::path&)> clones;
    std::function<std::string(const std::filesystem::path&)> name;

    static Volumes live();
    // Answers each folder and query once for as long as the set is held.
    static Volumes cached();
    bool canClone(const std::filesystem::path& source, const std::filesystem::path& target) const;
};

class Shortage : public std::runtime_error {
public:
    Shortage(bool isMac, const std::string& message) : std::runtime_error(message), isMac(isMac) {}
    ~Shortage() override;
    bool isMac;
    std::string message() const { return what(); }
};

struct Room {
    std::filesystem::path folder;
    bool isMac = false;
    std::string volumeName;
    Volumes volumes;

    // A room for a folder, judged against the library root's drive.
    static Room make(const std::filesystem::path& folder, const std::filesystem::path& libraryRoot,
                     Volumes volumes = Volumes::live());

    std::optional<Shortage> shortage(int64_t needed, const std::string& what) const;
    // What a failed write (or, with none, a failed create) means here.
    std::exception_ptr failure(std::exception_ptr error) const;
};

struct Drive {
    std::filesystem::path folder;
    int64_t needed = 0;
    int64_t free = 0;
    bool isMac = false;
    std::string volumeName;

    bool hasRoom() const;
    std::string note(const std::string& systemName) const;
    std::string macNote(const std::string& systemName) const;
    friend bool operator==(const Drive&, const Drive&) = default;
};

struct Origin {
    enum class Kind { chosen, kept, download };
    Kind kind = Kind::download;
    std::filesystem::path file;  // chosen, kept
};

std::vector<Drive> drives(const Availability& availability, const Origin& origin, const DownloadPlace& place,
                          const std::filesystem::path& library, const std::filesystem::path& machine,
                          const std::filesystem::path& scratch, const Volumes& volumes);

}  // namespace InstallSpace
}  // namespace brisel
