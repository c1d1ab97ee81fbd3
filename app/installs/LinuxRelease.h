#pragma once
// One Linux system that can be downloaded as the base of a new machine, and the lookups that ask
// each publisher for the newest release of the same line. A lookup never fails: any problem gives
// the base release back.
#include "platform/dispatch/Task.h"
#include "shared/model/LinuxSetup.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class Client;
}

namespace brisel {

// The publishers' servers (scheme and host, no final "/"): settings, so that mirrors and tests
// can stand in.
struct ReleaseHosts {
    std::string ubuntu = "https://cdimage.ubuntu.com";
    std::string fedora = "https://download.fedoraproject.org";
    // Fedora's mirror-list service, which installed systems ask for their package sources.
    std::string fedoraMirrorList = "https://mirrors.fedoraproject.org";
    // Host names only: Debian's archive, which Brisel OS installs from, and Pop!_OS's package
    // archive, whose name its installer waits to resolve before it starts.
    std::string debianArchive = "deb.debian.org";
    std::string popOSArchive = "apt.pop-os.org";
    // Omarchy's package mirror for Arm, which its installer's configuration names.
    std::string omarchyPackages = "https://arm.omarchy.org";
    std::string centOS = "https://mirror.stream.centos.org";
    std::string popOSImages = "https://iso.pop-os.org";
    std::string popOSBuilds = "https://api.pop-os.org";
    std::string kali = "https://cdimage.kali.org";
    std::string debian = "https://cdimage.debian.org";
    std::string omarchy = "https://iso.omarchy.org";
    std::string apple = "https://updates.cdn-apple.com";

    static const ReleaseHosts& current();
    static void set(ReleaseHosts hosts);
};

struct LinuxRelease {
    LinuxDistribution distribution = LinuxDistribution::ubuntu;
    std::string version;
    std::string build;
    std::string image;      // URL
    std::string checksums;  // URL
    int64_t installedSize = 0;

    std::optional<LinuxEdition> edition() const;

    static LinuxRelease ubuntu2404();
    static LinuxRelease ubuntuServer();
    static LinuxRelease fedora43();

    // The answer of Pop!_OS's builds API.
    struct Build {
        std::string url;
        std::string build;
        static std::optional<Build> decode(std::string_view json);
    };

    // The newest release of this line, or this release itself.
    dispatch::Task<LinuxRelease> newestRelease(http::Client* client = nullptr) const;

    friend bool operator==(const LinuxRelease&, const LinuxRelease&) = default;
};

// The parts of the lookups that read what a server sent (pure, for tests and fuzzing).
std::optional<std::string> newestUbuntuBuild(std::string_view list, std::string_view series, std::string_view suffix);
std::optional<std::string> versionInTaggedLine(std::string_view line, std::string_view prefix, std::string_view suffix);
// The newest first capture of `expression` matched as a whole against the second of two fields.
std::optional<std::string> newestListedVersion(std::string_view list, std::string_view expression);
// The file's digest in a checksum list, lower-cased: plain and tagged lines, first match wins.
std::optional<std::string> checksumInList(std::string_view list, std::string_view fileName);

// The last path component of a URL (before any query).
std::string lastPathComponent(std::string_view url);
// The URL without its last path component, ending in "/".
std::string withoutLastPathComponent(std::string_view url);

}  // namespace brisel
