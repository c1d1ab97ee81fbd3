#pragma once
// A folder holding a guest system's files with its base.json; every machine bundle is one.
#include "shared/model/BaseManifest.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/GuestAccount.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brisel {


// What the rules that depend on the host need to know of it. The virtualization layer here has no
// macOS version; the gates keep their meaning through this switch, which tests set either way.
struct HostSystem {
    int64_t macOSMajorVersion = 26;
    static const HostSystem& current();
    // Sets the switch for the whole process (tests take either side of a version gate).
    static void setCurrent(HostSystem host);
};

struct BaseImage {
    std::filesystem::path folder;
    BaseManifest manifest;

    bool operator==(const BaseImage&) const = default;

    // The folder with its base.json; none when the file is missing or does not decode.
    static std::optional<BaseImage> load(const std::filesystem::path& folder);

    bool createsAccount(const HostSystem& host = HostSystem::current()) const;
    std::optional<int64_t> majorVersion(const std::optional<std::string>& reported) const;
    // The reason this host can't run the system, or none. A problem is returned, not thrown.
    std::optional<BriselMessage> hostProblem(const std::string& name, const std::optional<GuestVersion>& guestVersion,
                                             const HostSystem& host = HostSystem::current()) const;
    std::filesystem::path diskURL() const;
    std::string displayName() const;
    std::string familyName() const;
    // Why GPU acceleration is offered (none where it isn't), and the text shown where it isn't.
    std::optional<std::string> gpuAccelerationHelp(const HostSystem& host = HostSystem::current()) const;
    std::string gpuUnavailableReason() const;
};

}  // namespace brisel
