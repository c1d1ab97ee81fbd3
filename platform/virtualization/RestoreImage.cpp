#include "platform/virtualization/RestoreImage.h"

#include "foundation/PropertyList.h"
#include "platform/http/Client.h"

#include <archive.h>
#include <archive_entry.h>

#include <charconv>
#include <mutex>

namespace virtualization {

namespace {

std::mutex settingsMutex;
RestoreImageSettings& storedSettings() {
    static RestoreImageSettings settings;
    return settings;
}

constexpr size_t plistLimit = 1u << 20;

OperatingSystemVersion parseVersion(const std::string& text) {
    OperatingSystemVersion version;
    int64_t* parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
    size_t start = 0;
    for (int64_t* part : parts) {
        if (start > text.size()) break;
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        auto [end, error] = std::from_chars(text.data() + start, text.data() + dot, *part);
        if (error != std::errc() || end != text.data() + dot || *part < 0)
            throw RestoreImageError("the restore image's version “" + text + "” isn't a version");
        start = dot + 1;
    }
    return version;
}

const brisel::PropertyList& required(const brisel::PropertyList& entry, const char* key, brisel::PropertyList::Kind kind) {
    const brisel::PropertyList* value = entry.is(brisel::PropertyList::Kind::dictionary) ? entry.find(key) : nullptr;
    if (!value || !value->is(kind)) throw RestoreImageError(std::string("the restore image has no usable ") + key);
    return *value;
}

}  // namespace

RestoreImageError::~RestoreImageError() = default;

RestoreImageSettings RestoreImageSettings::current() {
    std::lock_guard lock(settingsMutex);
    return storedSettings();
}

void RestoreImageSettings::set(RestoreImageSettings settings) {
    std::lock_guard lock(settingsMutex);
    storedSettings() = std::move(settings);
}

RestoreImage RestoreImage::fromPropertyList(const brisel::PropertyList& entry, std::string url) {
    using Kind = brisel::PropertyList::Kind;
    RestoreImage image;
    image.url = std::move(url);
    image.buildVersion = required(entry, "BuildVersion", Kind::string).string();
    image.operatingSystemVersion = parseVersion(required(entry, "ProductVersion", Kind::string).string());
    const RestoreImageSettings settings = RestoreImageSettings::current();
    const bool runsHere = settings.supported && image.operatingSystemVersion.majorVersion <= settings.hostMajorVersion;
    image.isSupported = runsHere;
    if (runsHere) {
        MacConfigurationRequirements requirements;
        requirements.hardwareModel.dataRepresentation = required(entry, "HardwareModel", Kind::data).data().bytes;
        requirements.hardwareModel.isSupported = !requirements.hardwareModel.dataRepresentation.empty();
        int64_t cpus = required(entry, "MinimumCPUCount", Kind::integer).integer();
        int64_t memory = required(entry, "MinimumMemorySize", Kind::integer).integer();
        if (cpus < 1 || memory < 1) throw RestoreImageError("the restore image's minimums aren't usable");
        requirements.minimumSupportedCPUCount = cpus;
        requirements.minimumSupportedMemorySize = static_cast<uint64_t>(memory);
        image.mostFeaturefulSupportedConfiguration = requirements;
    }
    return image;
}

RestoreImage RestoreImage::load(const std::filesystem::path& file) {
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    std::string plist;
    bool found = false;
    if (archive_read_open_filename(reader, file.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            if (std::string_view(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "") != "RestoreImage.plist")
                continue;
            char buffer[65536];
            la_ssize_t count;
            while ((count = archive_read_data(reader, buffer, sizeof buffer)) > 0) {
                plist.append(buffer, static_cast<size_t>(count));
                if (plist.size() > plistLimit) break;
            }
            found = count == 0;
            break;
        }
    }
    archive_read_free(reader);
    if (!found) throw RestoreImageError("the file isn't a macOS restore image");
    try {
        return fromPropertyList(brisel::PropertyList::decode(plist), file.string());
    } catch (const brisel::PropertyList::Failure&) {
        throw RestoreImageError("the restore image's description can't be read");
    }
}

dispatch::Task<RestoreImage> RestoreImage::fetchLatestSupported(http::Client* client) {
    http::Client& http = client ? *client : http::Client::shared();
    http::Request request;
    request.url = RestoreImageSettings::current().catalogueURL;
    http::Fetched fetched = co_await http.fetch(request, 8u << 20);
    if (fetched.response.status != 200)
        throw RestoreImageError("the restore image catalogue answered with HTTP " + std::to_string(fetched.response.status));
    std::optional<RestoreImage> newest;
    try {
        auto catalogue = brisel::PropertyList::decode(fetched.body);
        const brisel::PropertyList* images = catalogue.is(brisel::PropertyList::Kind::dictionary) ? catalogue.find("RestoreImages") : nullptr;
        if (!images || !images->is(brisel::PropertyList::Kind::array)) throw RestoreImageError("the catalogue lists no restore images");
        for (const auto& entry : images->array()) {
            RestoreImage image;
            try {
                image = fromPropertyList(entry, required(entry, "URL", brisel::PropertyList::Kind::string).string());
            } catch (const RestoreImageError&) {
                continue;
            }
            if (!image.isSupported) continue;
            auto key = [](const OperatingSystemVersion& v) { return std::tuple(v.majorVersion, v.minorVersion, v.patchVersion); };
            if (!newest || key(image.operatingSystemVersion) > key(newest->operatingSystemVersion)) newest = image;
        }
    } catch (const brisel::PropertyList::Failure&) {
        throw RestoreImageError("the restore image catalogue can't be read");
    }
    if (!newest) throw RestoreImageError("the catalogue has no restore image this computer supports");
    co_return *newest;
}

}  // namespace virtualization
