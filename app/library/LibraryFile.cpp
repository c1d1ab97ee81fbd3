#include "app/library/LibraryFile.h"

#include "shared/model/DecodingError.h"
#include "shared/model/ModelCoding.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>
#include "foundation/AtomicFile.h"
#include "foundation/Base64.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

using nlohmann::json;

namespace brisel {

LibraryFile LibraryFile::decode(std::string_view text) {
    json document = parseJSON(text, "Library.json");
    JSONRecord o(document, "Library.json");
    LibraryFile file;
    const json& order = o.array("order");
    for (size_t i = 0; i < order.size(); ++i) {
        if (!order[i].is_string()) o.fail(DecodingError::Kind::typeMismatch, "order", "An id in “order” is not a text.");
        auto id = UUID::parse(order[i].get<std::string>());
        if (!id) o.fail(DecodingError::Kind::corruptedData, "order", "“" + order[i].get<std::string>() + "” is not an id.");
        file.order.push_back(*id);
    }
    if (o.has("locations")) {
        const json& locations = o.array("locations");
        for (size_t i = 0; i < locations.size(); ++i) {
            JSONRecord entry(locations[i], o.source(), o.pathOf("locations") + "[" + std::to_string(i) + "]");
            MachineLocation location;
            location.path = entry.string("path");
            if (auto bookmark = entry.optionalString("bookmark")) {
                try {
                    location.bookmark = base64Decode(*bookmark);
                } catch (const FoundationError&) {
                    entry.fail(DecodingError::Kind::corruptedData, "bookmark", "The bookmark is not Base64.");
                }
            }
            file.locations.push_back(std::move(location));
        }
    }
    return file;
}

std::optional<LibraryFile> LibraryFile::read(const std::filesystem::path& file) {
    try {
        return decode(readFileContents(file, 16u << 20));
    } catch (const DecodingError&) {
    } catch (const FoundationError&) {
    }
    return std::nullopt;
}

std::string LibraryFile::encode() const {
    json o = json::object();
    json ids = json::array();
    for (const UUID& id : order) ids.push_back(id.string());
    o["order"] = std::move(ids);
    if (!locations.empty()) {
        json list = json::array();
        for (const MachineLocation& location : locations) {
            json entry = {{"path", location.path}};
            if (location.bookmark) entry["bookmark"] = base64Encode(std::span<const uint8_t>(*location.bookmark));
            list.push_back(std::move(entry));
        }
        o["locations"] = std::move(list);
    }
    return encodeFileJSON(o);
}

void LibraryFile::write(const std::filesystem::path& file) const { writeFileAtomically(file, encode()); }

void fuzzLibraryFile(std::span<const uint8_t> input) {
    try {
        LibraryFile file = LibraryFile::decode(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
        std::string written = file.encode();
        if (LibraryFile::decode(written).encode() != written) std::abort();
    } catch (const DecodingError&) {
    } catch (const FoundationError&) {
    }
}

}  // namespace brisel
