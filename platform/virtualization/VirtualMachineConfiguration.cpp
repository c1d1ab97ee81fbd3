#include "platform/virtualization/VirtualMachineConfiguration.h"

#include "platform/virtualization/DirectoryShare.h"
#include "platform/virtualization/MacPlatform.h"
#include "platform/virtualization/MemoryLimits.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace virtualization {

namespace fs = std::filesystem;

VirtualizationError::~VirtualizationError() = default;

FileHandle::~FileHandle() {
    if (m_descriptor >= 0) ::close(m_descriptor);
}

namespace {
std::atomic<bool> rosettaSwitch{false};
std::atomic<bool> nestedSwitch{false};

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
}  // namespace

DiskImageAttachment DiskImageAttachment::make(fs::path path, bool readOnly, DiskCachingMode caching,
                                              DiskSynchronizationMode synchronization) {
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        throw VirtualizationError("The disk image \u201C" + path.filename().string() + "\u201D doesn't exist.");
    int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0)
        throw VirtualizationError("The disk image \u201C" + path.filename().string() + "\u201D can't be opened" +
                                  (readOnly ? "." : " for writing."));
    ::close(fd);
    return {std::move(path), readOnly, caching, synchronization};
}

std::optional<MACAddress> MACAddress::parse(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    MACAddress address;
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = digit(text[3 * i]), low = digit(text[3 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        address.bytes[i] = uint8_t(high << 4 | low);
    }
    return address;
}

MACAddress MACAddress::random() {
    MACAddress address;
    if (::getrandom(address.bytes.data(), address.bytes.size(), 0) != ssize_t(address.bytes.size()))
        address.bytes = {0, 0, 0, 0, 0, 1};
    address.bytes[0] = uint8_t((address.bytes[0] & 0xFC) | 0x02);  // unicast, locally administered
    return address;
}

std::string MACAddress::string() const {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

void DirectorySharingDevice::validateName(const std::string& name) {
    auto canonical = canonicalDirectoryShareName(name);
    if (!canonical || *canonical != name)
        throw VirtualizationError("\u201C" + name + "\u201D can't name a shared directory.");
}

bool DirectorySharingDevice::rosettaAvailable() { return rosettaSwitch.load(); }
void DirectorySharingDevice::setRosettaAvailable(bool available) { rosettaSwitch.store(available); }
DirectorySharingDevice::RosettaAvailability DirectorySharingDevice::rosettaAvailability() {
    // This host can't translate x86 code for guests: without the switch, Rosetta is not supported.
    return rosettaAvailable() ? RosettaAvailability::installed : RosettaAvailability::notSupported;
}

DirectorySharingDevice DirectorySharingDevice::rosetta(std::string tag) {
    if (!rosettaAvailable()) throw VirtualizationError("Rosetta isn't available on this computer.");
    DirectorySharingDevice device;
    device.tag = std::move(tag);
    device.share = Share::rosetta;
    return device;
}

int64_t VirtualMachineConfiguration::minimumAllowedCPUCount() { return 1; }
int64_t VirtualMachineConfiguration::maximumAllowedCPUCount() {
    return std::max<int64_t>(1, std::thread::hardware_concurrency());
}
uint64_t VirtualMachineConfiguration::minimumAllowedMemorySize() { return virtualization::minimumAllowedMemorySize; }
uint64_t VirtualMachineConfiguration::maximumAllowedMemorySize() { return virtualization::maximumAllowedMemorySize(); }
bool VirtualMachineConfiguration::isNestedVirtualizationSupported() { return nestedSwitch.load(); }
void VirtualMachineConfiguration::setNestedVirtualizationSupported(bool supported) { nestedSwitch.store(supported); }

void VirtualMachineConfiguration::validate() const {
    auto fail = [](const std::string& text) { throw VirtualizationError("Invalid virtual machine configuration. " + text); };
    if (!platform) fail("A platform is required.");
    if (!bootLoader) fail("A boot loader is required.");
    if (cpuCount < minimumAllowedCPUCount() || cpuCount > maximumAllowedCPUCount())
        fail("The number of processors is outside the allowed range.");
    if (memorySize < minimumAllowedMemorySize() || memorySize > maximumAllowedMemorySize())
        fail("The memory size is outside the allowed range.");
    if (memorySize % (1u << 20) != 0) fail("The memory size must be a multiple of 1 MiB.");

    bool mac = platform->kind == Platform::Kind::mac;
    if (mac != (bootLoader->kind == BootLoader::Kind::macOS))
        fail("The boot loader doesn't match the platform.");
    std::error_code error;
    if (mac) {
        if (!isMacHardwareModel(platform->hardwareModel)) fail("The Mac platform needs a hardware model.");
        if (!isMacMachineIdentifier(platform->macMachineIdentifier)) fail("The Mac platform needs a machine identifier.");
        if (!fs::is_regular_file(platform->auxiliaryStorage, error)) fail("The Mac platform needs its auxiliary storage.");
    } else if (platform->nestedVirtualization && !isNestedVirtualizationSupported()) {
        fail("Nested virtualization isn't supported on this computer.");
    }
    if (bootLoader->kind == BootLoader::Kind::efi && !fs::is_regular_file(bootLoader->variableStore, error))
        fail("The EFI variable store doesn't exist.");
    if (bootLoader->kind == BootLoader::Kind::linuxKernel && !fs::is_regular_file(bootLoader->kernel, error))
        fail("The Linux kernel doesn't exist.");

    if (entropyDevices > 1) fail("At most one entropy device is supported.");
    if (memoryBalloonDevices > 1) fail("At most one memory balloon device is supported.");
    if (socketDevices > 1) fail("At most one socket device is supported.");
    if (usbControllers > 1) fail("At most one USB controller is supported.");
    bool needsUSB = false;
    for (const auto& storage : storageDevices) {
        if (!fs::is_regular_file(storage.attachment.path, error)) fail("A storage device's disk image doesn't exist.");
        needsUSB |= storage.kind == StorageDevice::Kind::usbMassStorage;
    }
    for (const auto& k : keyboards) needsUSB |= k == "usb";
    for (const auto& p : pointingDevices) needsUSB |= p.rfind("usb", 0) == 0;
    if (needsUSB && usbControllers == 0) fail("USB devices need a USB controller.");
    for (const auto& network : networkDevices) {
        if (network.attachment == NetworkDevice::Attachment::fileHandle && !network.handle)
            fail("A file-handle network attachment needs a file handle.");
        if (network.attachment == NetworkDevice::Attachment::bridged && network.bridgedInterface.empty())
            fail("A bridged network attachment needs an interface.");
    }
    for (const auto& graphics : graphicsDevices) {
        if (graphics.scanouts.empty()) fail("A graphics device needs a display.");
        for (const auto& s : graphics.scanouts)
            if (s.widthInPixels <= 0 || s.heightInPixels <= 0) fail("A display's size must be positive.");
    }
    std::set<std::string> tags;
    for (const auto& device : directorySharingDevices) {
        if (device.tag.empty() || device.tag.size() > 36) fail("A directory sharing tag must be 1 to 36 bytes.");
        if (!tags.insert(device.tag).second) fail("Directory sharing tags must be unique.");
        for (const auto& [name, directory] : device.directories) {
            try {
                DirectorySharingDevice::validateName(name);
            } catch (const VirtualizationError&) {
                fail("A shared directory's name is invalid.");
            }
        }
    }
    for (const auto& console : consoleDevices) {
        int consoles = 0;
        for (const auto& [index, port] : console.ports) consoles += port.isConsole;
        if (consoles > 1) fail("At most one console port is supported.");
    }
}

std::string VirtualMachineConfiguration::description() const {
    using nlohmann::json;
    json out = json::object();
    out["cpuCount"] = cpuCount;
    out["memorySize"] = memorySize;
    if (label) out["label"] = *label;
    if (platform) {
        json p;
        p["kind"] = platform->kind == Platform::Kind::mac ? "mac" : "generic";
        if (platform->kind == Platform::Kind::mac) {
            p["hardwareModel"] = hex(platform->hardwareModel);
            p["auxiliaryStorage"] = platform->auxiliaryStorage.string();
        } else {
            p["nestedVirtualization"] = platform->nestedVirtualization;
        }
        out["platform"] = p;
    }
    if (bootLoader) {
        json b;
        switch (bootLoader->kind) {
        case BootLoader::Kind::efi:
            b["kind"] = "efi";
            b["variableStore"] = bootLoader->variableStore.string();
            break;
        case BootLoader::Kind::macOS: b["kind"] = "macOS"; break;
        case BootLoader::Kind::linuxKernel:
            b["kind"] = "linuxKernel";
            b["kernel"] = bootLoader->kernel.string();
            if (bootLoader->initialRamdisk) b["initialRamdisk"] = bootLoader->initialRamdisk->string();
            b["commandLine"] = bootLoader->commandLine;
            break;
        }
        out["bootLoader"] = b;
    }
    json storage = json::array();
    for (const auto& s : storageDevices) {
        json d;
        d["kind"] = s.kind == StorageDevice::Kind::usbMassStorage ? "usbMassStorage" : "virtioBlock";
        d["path"] = s.attachment.path.string();
        d["readOnly"] = s.attachment.readOnly;
        static const char* caching[] = {"automatic", "uncached", "cached"};
        static const char* sync[] = {"full", "fsync", "none"};
        d["caching"] = caching[int(s.attachment.caching)];
        d["synchronization"] = sync[int(s.attachment.synchronization)];
        if (s.uuid) d["uuid"] = hex(*s.uuid);
        storage.push_back(d);
    }
    out["storageDevices"] = storage;
    json network = json::array();
    for (const auto& n : networkDevices) {
        json d;
        static const char* kinds[] = {"nat", "bridged", "fileHandle", "none"};
        d["attachment"] = kinds[int(n.attachment)];
        if (n.attachment == NetworkDevice::Attachment::bridged) d["interface"] = n.bridgedInterface;
        if (n.attachment == NetworkDevice::Attachment::fileHandle) d["maximumTransmissionUnit"] = n.maximumTransmissionUnit;
        d["macAddress"] = n.macAddress.string();
        network.push_back(d);
    }
    out["networkDevices"] = network;
    json graphics = json::array();
    for (const auto& g : graphicsDevices) {
        json d;
        d["kind"] = g.kind == GraphicsDevice::Kind::mac ? "mac" : "virtio";
        json scanouts = json::array();
        for (const auto& s : g.scanouts) {
            json one{{"width", s.widthInPixels}, {"height", s.heightInPixels}};
            if (g.kind == GraphicsDevice::Kind::mac) one["pixelsPerInch"] = s.pixelsPerInch;
            scanouts.push_back(one);
        }
        d["displays"] = scanouts;
        graphics.push_back(d);
    }
    out["graphicsDevices"] = graphics;
    json custom = json::array();
    for (const auto& c : customVirtioDevices) custom.push_back({{"deviceID", c.deviceID}, {"name", c.name}});
    out["customVirtioDevices"] = custom;
    out["keyboards"] = keyboards;
    out["pointingDevices"] = pointingDevices;
    json audio = json::array();
    for (const auto& a : audioDevices) {
        json streams = json::array();
        for (auto s : a.streams) streams.push_back(s == SoundDevice::Stream::output ? "output" : "input");
        audio.push_back({{"streams", streams}});
    }
    out["audioDevices"] = audio;
    out["entropyDevices"] = entropyDevices;
    out["memoryBalloonDevices"] = memoryBalloonDevices;
    out["usbControllers"] = usbControllers;
    json shares = json::array();
    for (const auto& s : directorySharingDevices) {
        json d;
        d["tag"] = s.tag;
        switch (s.share) {
        case DirectorySharingDevice::Share::multiple: {
            d["share"] = "multiple";
            json entries = json::object();
            for (const auto& [name, dir] : s.directories)
                entries[name] = {{"path", dir.path.string()}, {"readOnly", dir.readOnly}};
            d["directories"] = entries;
            break;
        }
        case DirectorySharingDevice::Share::single:
            d["share"] = "single";
            d["directory"] = {{"path", s.directory.path.string()}, {"readOnly", s.directory.readOnly}};
            break;
        case DirectorySharingDevice::Share::rosetta: d["share"] = "rosetta"; break;
        }
        shares.push_back(d);
    }
    out["directorySharingDevices"] = shares;
    json consoles = json::array();
    for (const auto& c : consoleDevices) {
        json ports = json::object();
        for (const auto& [index, port] : c.ports) {
            static const char* kinds[] = {"fileHandle", "spiceAgent", "socket"};
            json p{{"name", port.name}, {"isConsole", port.isConsole}, {"attachment", kinds[int(port.attachment)]}};
            if (port.attachment == ConsolePort::Attachment::fileHandle) {
                p["reads"] = port.reading != nullptr;
                p["writes"] = port.writing != nullptr;
            }
            ports[std::to_string(index)] = p;
        }
        consoles.push_back({{"ports", ports}});
    }
    out["consoleDevices"] = consoles;
    out["socketDevices"] = socketDevices;
    return out.dump(2);
}

}  // namespace virtualization
