#pragma once
// macOS restore images as the machine layer sees them: a file's build, version, whether this host
// can run it, and the most featureful configuration it supports. Here a restore image is a zip
// archive holding "RestoreImage.plist" (BuildVersion, ProductVersion, MinimumCPUCount,
// MinimumMemorySize, HardwareModel); the catalogue of the newest images is a property list at an
// address that is a setting, listing the same keys and each image's URL.
#include "platform/dispatch/Task.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel {
class PropertyList;
}
namespace http {
class Client;
}

namespace virtualization {

struct OperatingSystemVersion {
    int64_t majorVersion = 0;
    int64_t minorVersion = 0;
    int64_t patchVersion = 0;
    friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

struct MacHardwareModel {
    std::vector<uint8_t> dataRepresentation;
    bool isSupported = false;
};

struct MacConfigurationRequirements {
    MacHardwareModel hardwareModel;
    int64_t minimumSupportedCPUCount = 0;
    uint64_t minimumSupportedMemorySize = 0;
};

// What this host runs: the largest macOS major version, and whether it runs macOS guests at all.
struct RestoreImageSettings {
    int64_t hostMajorVersion = 26;
    bool supported = true;
    std::string catalogueURL = "https://mesu.apple.com/assets/macos/com_apple_macOSIPSW/com_apple_macOSIPSW.xml";

    static RestoreImageSettings current();
    static void set(RestoreImageSettings settings);
};

class RestoreImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~RestoreImageError() override;
};

struct RestoreImage {
    std::string url;
    std::string buildVersion;
    OperatingSystemVersion operatingSystemVersion;
    bool isSupported = false;
    std::optional<MacConfigurationRequirements> mostFeaturefulSupportedConfiguration;

    // Reads a restore image file; throws RestoreImageError when it is none.
    static RestoreImage load(const std::filesystem::path& file);
    // One entry of an image's property list or of the catalogue.
    static RestoreImage fromPropertyList(const brisel::PropertyList& entry, std::string url);
    // The newest image of the catalogue that this host supports; throws RestoreImageError or the
    // transport's error.
    static dispatch::Task<RestoreImage> fetchLatestSupported(http::Client* client = nullptr);
};

}  // namespace virtualization
