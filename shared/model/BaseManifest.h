#pragma once
// base.json: which system a base image or machine bundle holds.
#include "shared/model/GuestOS.h"
#include "shared/model/LinuxSetup.h"
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisel {

// The app a machine was imported from.
enum class ImportSource { parallels };
std::string_view importSourceText(ImportSource source);
std::optional<ImportSource> importSourceFromText(std::string_view text);

struct BaseManifest {
    std::optional<GuestOS> guest;
    std::optional<bool> windowsGeneralized;
    std::optional<LinuxDistribution> distribution;
    std::string build;
    std::string version;
    Date createdAt;
    std::optional<UUID> diskLayerID;
    bool isSimulated = false;
    std::optional<int64_t> diskSize;
    std::optional<int64_t> minimumCPUCount;
    std::optional<uint64_t> minimumMemorySize;
    std::optional<std::string> importedFrom;
    std::optional<std::string> importedName;
    std::optional<std::string> language;
    std::optional<bool> isInstalledByUser;

    bool operator==(const BaseManifest&) const = default;

    // Throws DecodingError (FoundationError for text that is not JSON) when a required key is missing or
    // a value has the wrong type or is not one of its texts.
    static BaseManifest decode(std::string_view text);
    // Pretty-printed, keys sorted; absent values are left out.
    std::string encode() const;

    static std::filesystem::path path(const std::filesystem::path& folder) { return folder / "base.json"; }
    static BaseManifest read(const std::filesystem::path& folder);
    void write(const std::filesystem::path& folder) const;  // atomically; throws FoundationError
};

// The number that the text's first run of numeric characters spells ("macOS 15.4" → 15), none when
// there is none or it is not a decimal number that fits.
std::optional<int64_t> leadingNumber(std::string_view text);

// Runs a hostile base.json through the decoder (fuzz target and its replayed inputs).
void fuzzBaseManifest(std::span<const uint8_t> input);

}  // namespace brisel
