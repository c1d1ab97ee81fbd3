#pragma once
// Linux for containers: the kernel "Image" and root file system "root.ext4" the engine's Linux machine
// boots, kept by version under the containers folder's "VM"; whether they are there, what an install
// reports, and the clean-up of other versions once one is in use.
#include "app/containers/ContainerPaths.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace brisel::ContainerFiles {

inline constexpr int currentVersion = 3;

class Failure : public std::runtime_error {
public:
    enum class Kind { download, unpack, damaged };
    static Failure download(const std::string& reason);
    static Failure unpack(const std::string& reason);
    static Failure damaged();
    Kind kind() const { return m_kind; }
    const std::string& reason() const { return m_reason; }
    bool operator==(const Failure& other) const { return m_kind == other.m_kind && m_reason == other.m_reason; }

private:
    Failure(Kind kind, std::string reason, const std::string& text) : std::runtime_error(text), m_kind(kind), m_reason(std::move(reason)) {}
    Kind m_kind;
    std::string m_reason;
};

// What an install tells its caller, on the main queue: bytes of the archive so far (kept ones of an
// earlier attempt counted), expected and per second; the fraction of the archive unpacked; or that
// the transfer waits for a network.
struct Progress {
    enum class Kind { downloading, unpacking, waitingForNetwork };
    Kind kind = Kind::downloading;
    int64_t received = 0;
    int64_t expected = 0;
    double speed = 0;
    double fraction = 0;
    bool operator==(const Progress&) const = default;
};

// The folder the engine will boot (BRISEL_CONTAINERS_VM, else the current version's) holds both files.
bool isInstalled(const ContainerPaths& paths);
// Once version `inUse` is complete: older versions and the leftovers of this one (its archive,
// download and partial unpack) go; newer versions and anything not named by a number stay.
// `log` gets one line for each entry removed.
void removeOtherVersions(const ContainerPaths& paths, int inUse, const std::function<void(const std::string&)>& log = {});

}  // namespace brisel::ContainerFiles
