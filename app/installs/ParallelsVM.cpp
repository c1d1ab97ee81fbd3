#include "app/installs/ParallelsVM.h"

#include "app/installs/ParallelsXML.h"
#include "foundation/AtomicFile.h"
#include "foundation/UUID.h"
#include "platform/virtualization/RestoreImage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

namespace brisel {

namespace fs = std::filesystem;
using Error = ParallelsImportError;

namespace {

using namespace ParallelsXML;

std::optional<int64_t> decimal(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > 18) return std::nullopt;
    for (char c : *value)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(*value);
}

std::string trimmedSpace(const std::string& value) {
    const char* space = " \t\r\n\v\f";
    const size_t start = value.find_first_not_of(space);
    if (start == std::string::npos) return {};
    return value.substr(start, value.find_last_not_of(space) - start + 1);
}

fs::path homeFolder() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

std::vector<ParallelsListing> ParallelsListing::all() {
    return all("/Library/Preferences/Parallels/vmdirectorylist.desktop.xml", homeFolder());
}

std::vector<ParallelsListing> ParallelsListing::all(const fs::path& machineList, const fs::path& home) {
    std::vector<ParallelsListing> found;
    if (Document list = parse(machineList)) {
        std::function<void(xmlNode*)> walk = [&](xmlNode* node) {
            for (; node; node = node->next) {
                if (node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), "VirtualMachine") == 0) {
                    auto homes = children(node, "VmHome");
                    const std::string where = homes.empty() ? "" : trimmedSpace(text(homes.front()).value_or(""));
                    if (!where.empty()) {
                        fs::path bundle = where;
                        if (bundle.filename() == "config.pvs") bundle = bundle.parent_path();
                        auto names = children(node, "VmName");
                        std::string name = names.empty() ? bundle.stem().string() : trimmedSpace(text(names.front()).value_or(""));
                        found.push_back({name, bundle});
                    }
                }
                walk(node->children);
            }
        };
        walk(xmlDocGetRootElement(list.get()));
    }
    std::error_code error;
    std::vector<fs::path> local;
    for (fs::directory_iterator it(home / "Parallels", error), end; !error && it != end; it.increment(error)) {
        const std::string extension = it->path().extension().string();
        if (extension == ".pvm" || extension == ".macvm") local.push_back(it->path());
    }
    std::sort(local.begin(), local.end());
    for (const auto& bundle : local) found.push_back({bundle.stem().string(), bundle});

    std::vector<ParallelsListing> kept;
    std::set<std::string> seen;
    for (auto& entry : found) {
        if (::access((entry.bundle / "config.pvs").c_str(), R_OK) != 0) continue;
        if (!seen.insert(entry.bundle.lexically_normal().string()).second) continue;
        kept.push_back(std::move(entry));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const ParallelsListing& a, const ParallelsListing& b) {
        return ::strcoll(a.name.c_str(), b.name.c_str()) < 0;
    });
    return kept;
}

ParallelsVM ParallelsVM::read(const fs::path& bundle) {
    Document document = parse(bundle / "config.pvs");
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    if (!root) throw Error::make(Error::Case::notParallels);

    ParallelsVM vm;
    vm.bundle = bundle;
    vm.name = firstText(root, "Identification/VmName").value_or(bundle.stem().string());
    if (auto uuid = firstText(root, "Identification/VmUuid")) {
        std::string id = *uuid;
        while (!id.empty() && (id.front() == '{' || id.front() == '}')) id.erase(0, 1);
        while (!id.empty() && (id.back() == '{' || id.back() == '}')) id.pop_back();
        vm.id = id;
    } else {
        vm.id = UUID::random().string();
    }
    vm.cpuCount = decimal(firstText(root, "Hardware/Cpu/Number"));
    if (auto mebibytes = decimal(firstText(root, "Hardware/Memory/RAM")); mebibytes && *mebibytes < (int64_t(1) << 43))
        vm.memorySize = uint64_t(*mebibytes) << 20;
    vm.installedVersion = firstText(root, "Settings/General/SourceOsVersion");
    const std::string type = firstText(root, "Settings/General/OsType").value_or("");
    if (type == "7") vm.guest = GuestOS::macOS;
    else if (type == "8") vm.guest = GuestOS::windows;
    else if (type == "9") vm.guest = GuestOS::linux;
    else throw Error::make(Error::Case::unsupportedSystem, vm.name);
    const std::string number = firstText(root, "Settings/General/OsNumber").value_or("");
    if (number == "2314") vm.distribution = LinuxDistribution::ubuntu;
    else if (number == "2311") vm.distribution = LinuxDistribution::fedora;

    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(bundle, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());
    if (names.contains("config.sav")) throw Error::make(Error::Case::suspended, vm.name);
    if (vm.guest == GuestOS::macOS) {
        for (const char* file : {"machw.bin", "macid.bin", "aux.bin"})
            if (!names.contains(file)) throw Error::make(Error::Case::incomplete, vm.name, Error::Part::file, file);
        const std::string model = readFileContents(bundle / "machw.bin", 1u << 20);  // a read failure is thrown
        virtualization::MacHardwareModel hardware;
        hardware.dataRepresentation.assign(model.begin(), model.end());
        hardware.isSupported = !hardware.dataRepresentation.empty();
        if (!hardware.isSupported) throw Error::make(Error::Case::unsupportedMac, vm.name);
    }
    std::optional<std::string> systemName;
    bool foundEnabled = false;
    for (xmlNode* hdd : path(root, "Hardware/Hdd")) {
        auto enabled = children(hdd, "Enabled");
        if (!enabled.empty() && text(enabled.front()) == "0") continue;
        foundEnabled = true;
        auto names = children(hdd, "SystemName");
        if (!names.empty()) systemName = text(names.front());
        break;
    }
    if (!foundEnabled || !systemName || systemName->empty())
        throw Error::make(Error::Case::incomplete, vm.name, Error::Part::hardDisk);
    const fs::path folder = systemName->front() == '/' ? fs::path(*systemName) : bundle / *systemName;
    vm.disk = ParallelsDisk::read(folder, vm.name);
    if (names.contains("vm.lock")) {
        std::vector<fs::path> layers;
        for (const auto& layer : vm.disk.layers) layers.push_back(layer.file);
        if (isOpenElsewhere({bundle / "vm.lock"}, layers)) throw Error::make(Error::Case::running, vm.name);
    }
    return vm;
}

void ParallelsVM::copyMacFiles(const fs::path& folder) const {
    if (guest != GuestOS::macOS) return;
    const std::pair<const char*, const char*> copies[] = {
        {"machw.bin", "hardware-model.bin"}, {"macid.bin", "machine-identifier.bin"}, {"aux.bin", "aux.img"}};
    for (const auto& [from, to] : copies) fs::copy_file(bundle / from, folder / to, fs::copy_options::none);
}

bool isOpenElsewhere(const std::vector<fs::path>& anyMode, const std::vector<fs::path>& forWriting) {
    // Files are compared by device and inode, so links and other spellings of a path count too.
    auto identity = [](const fs::path& file) -> std::optional<std::pair<dev_t, ino_t>> {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0) return std::nullopt;
        return std::pair{status.st_dev, status.st_ino};
    };
    std::set<std::pair<dev_t, ino_t>> any, writing;
    for (const auto& file : anyMode)
        if (auto id = identity(file)) any.insert(*id);
    for (const auto& file : forWriting)
        if (auto id = identity(file)) writing.insert(*id);
    if (any.empty() && writing.empty()) return false;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
        std::error_code fdError;
        for (fs::directory_iterator fd(process->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd; fd.increment(fdError)) {
            auto id = identity(fd->path());
            if (!id) continue;
            if (any.contains(*id)) return true;
            if (!writing.contains(*id)) continue;
            std::ifstream info(process->path() / "fdinfo" / fd->path().filename());
            std::string key;
            unsigned long flags = 0;
            while (info >> key) {
                if (key == "flags:") {
                    info >> std::oct >> flags;
                    break;
                }
            }
            if ((flags & O_ACCMODE) != O_RDONLY) return true;
        }
    }
    return false;
}

}  // namespace brisel
