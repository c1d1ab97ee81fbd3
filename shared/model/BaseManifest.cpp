#include "shared/model/BaseManifest.h"

#include "shared/model/DecodingError.h"
#include "shared/model/ModelCoding.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>
#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

using nlohmann::json;

namespace brisel {

std::string_view importSourceText(ImportSource) { return "Parallels"; }

std::optional<ImportSource> importSourceFromText(std::string_view text) {
    if (text == "Parallels") return ImportSource::parallels;
    return std::nullopt;
}

BaseManifest BaseManifest::decode(std::string_view text) {
    json document = parseJSON(text, "base.json");
    JSONRecord o(document, "base.json");
    BaseManifest m;
    if (auto guest = o.optionalString("guest")) {
        m.guest = guestOSFromText(*guest);
        if (!m.guest) o.fail(DecodingError::Kind::corruptedData, "guest", "“" + *guest + "” is not a kind of system.");
    }
    m.windowsGeneralized = o.optionalBoolean("windowsGeneralized");
    if (auto distribution = o.optionalString("distribution")) {
        m.distribution = linuxDistributionFromText(*distribution);
        if (!m.distribution) {
            o.fail(DecodingError::Kind::corruptedData, "distribution", "“" + *distribution + "” is not a Linux family.");
        }
    }
    m.build = o.string("build");
    m.version = o.string("version");
    m.createdAt = o.date("createdAt");
    m.diskLayerID = o.optionalUUID("diskLayerID");
    m.isSimulated = o.boolean("isSimulated");
    m.diskSize = o.optionalInteger<int64_t>("diskSize");
    m.minimumCPUCount = o.optionalInteger<int64_t>("minimumCPUCount");
    m.minimumMemorySize = o.optionalInteger<uint64_t>("minimumMemorySize");
    m.importedFrom = o.optionalString("importedFrom");
    m.importedName = o.optionalString("importedName");
    m.language = o.optionalString("language");
    m.isInstalledByUser = o.optionalBoolean("isInstalledByUser");
    return m;
}

std::string BaseManifest::encode() const {
    json o = json::object();
    if (guest) o["guest"] = std::string(guestOSText(*guest));
    if (windowsGeneralized) o["windowsGeneralized"] = *windowsGeneralized;
    if (distribution) o["distribution"] = std::string(linuxDistributionText(*distribution));
    o["build"] = build;
    o["version"] = version;
    o["createdAt"] = encodeFileDate(createdAt);
    if (diskLayerID) o["diskLayerID"] = diskLayerID->string();
    o["isSimulated"] = isSimulated;
    if (diskSize) o["diskSize"] = *diskSize;
    if (minimumCPUCount) o["minimumCPUCount"] = *minimumCPUCount;
    if (minimumMemorySize) o["minimumMemorySize"] = *minimumMemorySize;
    if (importedFrom) o["importedFrom"] = *importedFrom;
    if (importedName) o["importedName"] = *importedName;
    if (language) o["language"] = *language;
    if (isInstalledByUser) o["isInstalledByUser"] = *isInstalledByUser;
    return encodeFileJSON(o);
}

BaseManifest BaseManifest::read(const std::filesystem::path& folder) {
    return decode(readFileContents(path(folder), 1u << 20));
}

void BaseManifest::write(const std::filesystem::path& folder) const { writeFileAtomically(path(folder), encode()); }

std::optional<int64_t> leadingNumber(std::string_view text) {
    int32_t length = text.size() > size_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                : int32_t(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    bool inRun = false;
    bool decimal = true;
    int64_t value = 0;
    bool overflow = false;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        bool numeric = c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        if (!numeric) {
            if (inRun) break;
            continue;
        }
        inRun = true;
        if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_DECIMAL) {
            decimal = false;
            continue;
        }
        int digit = u_charDigitValue(c);
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (!inRun || !decimal || overflow) return std::nullopt;
    return value;
}

void fuzzBaseManifest(std::span<const uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    try {
        BaseManifest manifest = BaseManifest::decode(text);
        // What is written must read back as the same file.
        std::string written = manifest.encode();
        if (BaseManifest::decode(written).encode() != written) std::abort();
    } catch (const DecodingError&) {
    } catch (const FoundationError&) {
    }
    (void)leadingNumber(text);
}

}  // namespace brisel
