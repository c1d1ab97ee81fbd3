#include "app/shell/DockApp.h"

#include "app/shell/ICNSWriter.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineIcon.h"
#include "shared/model/LibraryPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/PropertyList.h"
#include "platform/bundle/Bundle.h"
#include "platform/loginitems/AutostartService.h"
#include "platform/tools/CodeSignature.h"
#include "platform/workspace/MountTable.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace brisel::DockApp {

namespace {

std::string sha256Hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::optional<std::vector<uint8_t>> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string lowerHex(const UUID& id) {
    std::string text;
    for (char c : id.string())
        if (c != '-') text += char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string iconSignature(const MachineConfig& config) {
    return std::string(guestOSText(config.guest)) + " " + config.symbolName() + " 1";
}

// The desktop entry that gives the app its own launcher, named after its bundle identifier.
void registerApp(const fs::path& app, const MachineConfig& config, const Places& places) {
    std::string identifier = bundleIdentifier(config.id);
    if (auto icon = MachineIcon::image(config.guest, config.symbolName(), 256)) {
        if (auto png = pngData(*icon, 72)) {
            fs::path file = places.icons / (identifier + ".png");
            writeIfChanged(*png, file, false);
        }
    }
    std::string exec = loginitems::execArgument((app / "Contents" / "MacOS" / "VM").string());
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=" + loginitems::desktopEntryString(config.name) + "\n"
                       "Icon=" + loginitems::desktopEntryString((places.icons / (identifier + ".png")).string()) + "\n"
                       "TryExec=" + loginitems::desktopEntryString((app / "Contents" / "MacOS" / "VM").string()) + "\n"
                       "Exec=" + loginitems::desktopEntryString(exec) + "\n"
                       "StartupWMClass=" + identifier + "\n"
                       "Terminal=false\n";
    writeIfChanged(std::vector<uint8_t>(text.begin(), text.end()), places.applications / (identifier + ".desktop"),
                   false);
}

}  // namespace

Places Places::current() {
    Places places;
    places.libraryRoot = LibraryPaths::fromDefaults().root;
    const passwd* entry = ::getpwuid(::getuid());
    fs::path home = entry && entry->pw_dir ? entry->pw_dir : "/";
    places.applications = home / ".local" / "share" / "applications";
    places.icons = home / ".local" / "share" / "icons" / "hicolor" / "256x256" / "apps";
    places.mainApp = mainAppURL();
    return places;
}

std::string bundleIdentifier(const UUID& id) { return "com.dravik.Brisel.vm." + lowerHex(id); }

fs::path bundleURL(const UUID& id, const Places& places) {
    return places.libraryRoot / "Dock Apps" / id.string() / "VM.app";
}

fs::path existingURL(const MachineConfig& config, const fs::path& bundleFolder, const Places& places) {
    fs::path library = bundleURL(config.id, places);
    std::error_code error;
    if (fs::symlink_status(library, error).type() != fs::file_type::not_found) return library;
    return bundleFolder / "VM.app";
}

fs::path mainAppURL() {
    auto bundle = Bundle::main();
    if (!bundle) return {};
    if (bundle->identifier() == "com.dravik.Brisel.Machine") return bundle->folder().parent_path().parent_path().parent_path();
    return bundle->folder();
}

bool volumeAdmitsApp(const fs::path& folder) {
    auto mount = workspace::MountTable::current().mountOf(folder);
    if (!mount) return true;
    std::string type = mount->fileSystemType;
    for (char& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (type == "vfat" || type == "msdos" || type == "exfat" || type == "fuseblk") return false;
    for (const auto& option : mount->options)
        if (option == "noexec") return false;
    return true;
}

bool writeIfChanged(const std::vector<uint8_t>& data, const fs::path& file, bool executable) {
    if (auto existing = readBytes(file); existing && *existing == data) return false;
    fs::create_directories(file.parent_path());
    writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                        executable ? 0755 : 0644);
    if (executable) fs::permissions(file, fs::perms(0755));
    return true;
}

bool isRunning(const fs::path& app) {
    fs::path executable = app / "Contents" / "MacOS" / "VM";
    std::error_code error;
    fs::path wanted = fs::weakly_canonical(executable, error);
    for (fs::directory_iterator it("/proc", error); !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code readError;
        fs::path exe = fs::read_symlink(it->path() / "exe", readError);
        if (!readError && exe == wanted) return true;
    }
    return false;
}

std::string infoPlistStrings(const std::string& name) {
    std::string escaped;
    for (char c : name) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    return "\"CFBundleName\" = \"" + escaped + "\";\n\"CFBundleDisplayName\" = \"" + escaped + "\";\n";
}

std::optional<std::vector<uint8_t>> iconData(GuestOS guest, const std::string& symbol) {
    static std::map<std::string, std::vector<uint8_t>> cache;
    std::string key = std::string(guestOSText(guest)) + " " + symbol;
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    ICNSWriter writer;
    for (int points : {16, 32, 128, 256, 512}) {
        for (int scale : {1, 2}) {
            auto bitmap = MachineIcon::image(guest, symbol, points * scale);
            if (!bitmap) return std::nullopt;
            auto png = pngData(*bitmap, 72 * scale);
            if (!png) return std::nullopt;
            writer.add(points, scale, std::move(*png));
        }
    }
    return cache[key] = writer.data();
}

void sign(const fs::path& app) {
    try {
        tools::signBundle(app);
    } catch (const std::exception&) {
        // The validity check that follows tells.
    }
}

std::optional<fs::path> write(const fs::path& app, bool inLibrary, const std::vector<uint8_t>& helper,
                              const MachineConfig& config, const fs::path& bundleFolder, const fs::path& baseFolder,
                              const Places& places) {
    std::string fingerprint = sha256Hex(helper);
    fs::path executable = app / "Contents" / "MacOS" / "VM";
    std::error_code error;
    if (fs::exists(executable, error) && isRunning(app)) return app;

    std::optional<std::string> oldIcon;
    if (auto bytes = readBytes(app / "Contents" / "Info.plist")) oldIcon = readAppInfo(*bytes).icon;
    std::string signature = iconSignature(config);
    std::optional<std::vector<uint8_t>> icon;
    bool keepIcon = oldIcon == signature && fs::exists(app / "Contents" / "Resources" / "VM.icns", error);
    if (!keepIcon) icon = iconData(config.guest, config.symbolName());

    PropertyList::Dictionary keys = {
        {"CFBundleDevelopmentRegion", "en"},
        {"CFBundleAllowMixedLocalizations", true},
        {"CFBundleExecutable", "VM"},
        {"CFBundleIconFile", "VM"},
        {"CFBundleIdentifier", bundleIdentifier(config.id)},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"CFBundleName", config.name},
        {"CFBundleDisplayName", "VM"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleShortVersionString", "1.0"},
        {"CFBundleVersion", "1"},
        {"LSHasLocalizedDisplayName", true},
        {"LSMinimumSystemVersion", "26.0"},
        {"NSHighResolutionCapable", true},
        {"NSPrincipalClass", "NSApplication"},
        {"BriselMachine", config.id.string()},
        {"BriselBase", baseFolder.string()},
        {"BriselMachineApp", (places.mainApp / "Contents" / "Helpers" / "BriselMachine.app").string()},
        {"BriselGuest", std::string(guestOSText(config.guest))},
        {"BriselTerminalOnly", config.isTerminalOnly},
        {"BriselGPUAcceleration", config.gpuAcceleration},
        {"BriselDockHelper", fingerprint},
    };
    if (keepIcon || icon) keys["BriselIcon"] = signature;
    if (inLibrary) keys["BriselFolder"] = bundleFolder.string();

    bool changed = false;
    try {
        // The executable is compared byte for byte: an app that came from elsewhere may carry any
        // program under a fingerprint that matches ours.
        changed |= writeIfChanged(helper, executable, true);
        std::vector<uint8_t> plist;
        try {
            plist = PropertyList(keys).encode(PropertyList::Format::xml);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        changed |= writeIfChanged(plist, app / "Contents" / "Info.plist", false);
        changed |= writeIfChanged({'A', 'P', 'P', 'L', '?', '?', '?', '?'}, app / "Contents" / "PkgInfo", false);
        std::string strings = infoPlistStrings(config.name);
        changed |= writeIfChanged(std::vector<uint8_t>(strings.begin(), strings.end()),
                                  app / "Contents" / "Resources" / "en.lproj" / "InfoPlist.strings", false);
        if (icon) changed |= writeIfChanged(*icon, app / "Contents" / "Resources" / "VM.icns", false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!changed && tools::bundleSignatureIsValid(app)) return app;
    sign(app);
    if (!tools::bundleSignatureIsValid(app)) return std::nullopt;
    try {
        registerApp(app, config, places);
    } catch (const std::exception&) {
        // The app works without its launcher entry; the next write tries again.
    }
    return app;
}

void removeBundle(const fs::path& app) {
    std::error_code error;
    if (fs::symlink_status(app, error).type() != fs::file_type::not_found) fs::remove_all(app, error);
}

void remove(const UUID& id, const Places& places) {
    std::error_code error;
    fs::remove_all(bundleURL(id, places).parent_path(), error);
}

void place(const MachineConfig& config, const fs::path& bundleFolder, const fs::path& baseFolder,
           const std::vector<uint8_t>& helper, const Places& places) {
    if (volumeAdmitsApp(bundleFolder) && write(bundleFolder / "VM.app", false, helper, config, bundleFolder, baseFolder, places)) {
        std::error_code error;
        if (fs::exists(bundleURL(config.id, places), error)) remove(config.id, places);
        return;
    }
    removeBundle(bundleFolder / "VM.app");
    (void)write(bundleURL(config.id, places), true, helper, config, bundleFolder, baseFolder, places);
}

void refresh(const MachineConfig& config, const fs::path& bundleFolder, const Places& places) {
    fs::path app = existingURL(config, bundleFolder, places);
    auto bytes = readBytes(app / "Contents" / "Info.plist");
    if (!bytes) return;
    std::optional<std::string> base = readAppInfo(*bytes).base;
    if (!base) return;
    auto helper = readBytes(places.mainApp / "Contents" / "Helpers" / "BriselDock");
    if (!helper) return;
    place(config, bundleFolder, *base, *helper, places);
}

AppInfo readAppInfo(std::span<const uint8_t> bytes) {
    AppInfo info;
    try {
        PropertyList plist = PropertyList::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!plist.is(PropertyList::Kind::dictionary)) return info;
        if (const PropertyList* base = plist.find("BriselBase"); base && base->is(PropertyList::Kind::string))
            info.base = base->string();
        if (const PropertyList* icon = plist.find("BriselIcon"); icon && icon->is(PropertyList::Kind::string))
            info.icon = icon->string();
    } catch (const std::exception&) {
        // Not a property list of ours: nothing is taken from it.
    }
    return info;
}

void fuzzInfoPlist(std::span<const uint8_t> input) { (void)readAppInfo(input); }

}  // namespace brisel::DockApp
