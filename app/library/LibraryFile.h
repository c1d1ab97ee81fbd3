#pragma once
// Library.json in the library root: the machines' order by id and the extra locations.
#include "app/library/MachineLocation.h"
#include "foundation/UUID.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct LibraryFile {
    std::vector<UUID> order;
    std::vector<MachineLocation> locations;

    // The whole file or nothing: a missing "order", an id that is not a UUID or a location that does
    // not decode make it unreadable. Throws DecodingError or FoundationError.
    static LibraryFile decode(std::string_view text);
    // none when the file is missing or unreadable in any way.
    static std::optional<LibraryFile> read(const std::filesystem::path& file);
    // Keys sorted; "locations" left out when there are none.
    std::string encode() const;
    void write(const std::filesystem::path& file) const;  // atomically; throws FoundationError
};

void fuzzLibraryFile(std::span<const uint8_t> input);

}  // namespace brisel
