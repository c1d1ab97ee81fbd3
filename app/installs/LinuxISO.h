#pragma once
// What a Linux installer image of the user's is: distribution, release, build and edition, read
// from a few small files inside it and its volume identifier. An image for another processor is
// refused with a sentence that says which image to choose instead.
#include "shared/model/LinuxSetup.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

struct LinuxISO {
    std::optional<LinuxDistribution> distribution;
    std::string version;
    std::string build;
    std::optional<LinuxEdition> edition;

    // Throws InstallError unsupportedLinuxISO for refusals, std::system_error when the image
    // cannot be read part-way through.
    static LinuxISO identify(const std::filesystem::path& image);

    static std::optional<std::string> discLabel(const std::filesystem::path& image, const std::string& volumeIdentifier);
    static LinuxISO generic(const std::filesystem::path& image, const std::string& volumeIdentifier);
    static std::optional<std::string> liveMediaPath(std::string_view grubConfiguration);

    friend bool operator==(const LinuxISO&, const LinuxISO&) = default;
};

// Whether a line of casper/install-sources.yaml names the Ubuntu Server source.
bool isUbuntuServerSources(std::string_view text);

}  // namespace brisel
