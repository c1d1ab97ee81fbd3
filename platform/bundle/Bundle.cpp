#include "platform/bundle/Bundle.h"

#include "foundation/PropertyList.h"

namespace brisel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> text(const PropertyList& info, std::string_view key) {
    const PropertyList* value = info.find(key);
    if (!value || !value->is(PropertyList::Kind::string)) return std::nullopt;
    return value->string();
}

}  // namespace

std::optional<Bundle> Bundle::at(const fs::path& folder) {
    if (folder.extension() != ".app") return std::nullopt;
    std::error_code error;
    const fs::path plist = folder / "Contents" / "Info.plist";
    if (!fs::is_regular_file(plist, error)) return std::nullopt;
    Bundle bundle;
    bundle.m_folder = folder;
    try {
        const PropertyList info = PropertyList::readFile(plist, 1u << 20);
        if (!info.is(PropertyList::Kind::dictionary)) return std::nullopt;
        bundle.m_identifier = text(info, "CFBundleIdentifier");
        bundle.m_name = text(info, "CFBundleName");
    } catch (const PropertyList::Failure&) {
        return std::nullopt;
    }
    return bundle;
}

std::optional<Bundle> Bundle::containing(const fs::path& executable) {
    // "<bundle>/Contents/MacOS/<program>"
    const fs::path macOS = executable.parent_path();
    if (macOS.filename() != "MacOS" || macOS.parent_path().filename() != "Contents") return std::nullopt;
    return at(macOS.parent_path().parent_path());
}

std::optional<Bundle> Bundle::main() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return containing(executable);
}

std::optional<Bundle> Bundle::enclosingApp() const {
    const fs::path helpers = m_folder.parent_path();
    if (helpers.filename() != "Helpers" || helpers.parent_path().filename() != "Contents") return std::nullopt;
    return at(helpers.parent_path().parent_path());
}

std::string bundleName() {
    auto bundle = Bundle::main();
    if (bundle && bundle->name()) return *bundle->name();
    return "BriselMachine";
}

std::optional<fs::path> appResource(const std::string& name, const std::optional<Bundle>& main) {
    if (!main || name.empty()) return std::nullopt;
    std::error_code error;
    std::vector<fs::path> candidates{main->resourcesFolder() / name};
    // A program in a folder directly inside another app's "Contents" (Helpers, Library, …).
    const fs::path contents = main->folder().parent_path().parent_path();
    if (contents.filename() == "Contents" && contents.parent_path().extension() == ".app")
        candidates.push_back(contents / "Resources" / name);
    for (const fs::path& candidate : candidates)
        if (fs::exists(candidate, error)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> appResource(const std::string& name) {
    return appResource(name, Bundle::main());
}

}  // namespace brisel
