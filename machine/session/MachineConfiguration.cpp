#include "machine/session/MachineConfiguration.h"

#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"
#include "platform/virtualization/EFIVariableStore.h"
#include "platform/virtualization/MacPlatform.h"
#include "shared/model/DecodingError.h"
#include "platform/virtualization/MemoryLimits.h"
#include "shared/model/BaseImage.h"
#include "shared/model/SmallFunctions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>
#include <set>

namespace brisel {
namespace MachineConfiguration {

namespace fs = std::filesystem;
using namespace virtualization;

std::map<std::string, SharedDirectory> directoryShare(const std::vector<SharedFolder>& sharedFolders,
                                                      const std::optional<fs::path>& toolsFolder,
                                                      const std::map<std::string, SharedDirectory>& namedShares,
                                                      const std::optional<SharedDirectory>& agentFolder) {
    auto accepts = [](const std::string& name) {
        try {
            DirectorySharingDevice::validateName(name);
            return true;
        } catch (const VirtualizationError&) {
            return false;
        }
    };
    std::map<std::string, SharedDirectory> entries = namedShares;
    if (toolsFolder && accepts("Brisel Tools")) entries["Brisel Tools"] = SharedDirectory{*toolsFolder, true};
    if (agentFolder) entries["Agent"] = *agentFolder;
    std::set<std::string> names;
    for (const auto& folder : sharedFolders) names.insert(folder.name);
    for (const auto& folder : sharedFolders) {
        std::string name = folder.name;
        if (agentFolder && name == "Agent") {
            for (int number = 2;; ++number) {
                name = "Agent " + std::to_string(number);
                if (!names.count(name) && !entries.count(name)) break;
            }
        }
        if (entries.count(name) || !accepts(name)) continue;
        std::optional<fs::path> location;
        if (folder.bookmark) {
            auto resolved = SharedFolder::resolveBookmark(*folder.bookmark);
            if (resolved && isDirectory(*resolved)) location = resolved;
        }
        if (!location && isDirectory(folder.path)) location = fs::path(folder.path);
        if (!location) continue;
        entries[name] = SharedDirectory{*location, folder.isReadOnly};
    }
    return entries;
}

MachineIdentifier machineIdentifier(const fs::path& folder) {
    fs::path path = folder / "machine-identifier.bin";
    try {
        std::string bytes = readFileContents(path, 4096);
        auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (auto identifier = MachineIdentifier::fromDataRepresentation(data)) return *identifier;
    } catch (const std::exception&) {
        // missing or unreadable: a new identity follows
    }
    MachineIdentifier identifier;
    auto data = identifier.dataRepresentation();
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return identifier;
}

int64_t clampedCPUCount(int64_t wanted) {
    int64_t count = std::max(wanted, VirtualMachineConfiguration::minimumAllowedCPUCount());
    return std::min(count, VirtualMachineConfiguration::maximumAllowedCPUCount());
}

uint64_t clampedMemorySize(uint64_t wanted) {
    uint64_t size = std::max(wanted, VirtualMachineConfiguration::minimumAllowedMemorySize());
    size = std::min(size, VirtualMachineConfiguration::maximumAllowedMemorySize());
    return size & ~uint64_t((1u << 20) - 1);
}

std::string machineLabel(const std::string& name) {
    const char* space = " \t\r\n\v\f";
    size_t first = name.find_first_not_of(space);
    if (first == std::string::npos) return "Brisel";
    std::string trimmed = name.substr(first, name.find_last_not_of(space) - first + 1);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(trimmed);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return trimmed;
    characters->setText(text);
    int32_t end = characters->first();
    for (int count = 0; count < 64; ++count) {
        int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) return trimmed;
        end = next;
    }
    std::string label;
    text.tempSubString(0, end).toUTF8String(label);
    return label;
}

void createVariableStore(const fs::path& path) { createEFIVariableStore(path); }

DiskImageAttachment diskAttachment(const fs::path& path, bool readOnly) {
    return DiskImageAttachment::make(path, readOnly);
}

uint64_t installerMemorySize() {
    return defaultMemorySize(physicalMemory(), VirtualMachineConfiguration::minimumAllowedMemorySize(),
                             VirtualMachineConfiguration::maximumAllowedMemorySize());
}

VirtualMachineConfiguration linux(const LinuxDevices& devices) {
    VirtualMachineConfiguration configuration;
    Platform platform;
    platform.kind = Platform::Kind::generic;
    platform.machineIdentifier = machineIdentifier(devices.folder);
    platform.nestedVirtualization =
        devices.nestedVirtualization && VirtualMachineConfiguration::isNestedVirtualizationSupported();
    configuration.platform = platform;

    BootLoader boot;
    boot.kind = BootLoader::Kind::efi;
    boot.variableStore = devices.folder / "efi-vars.bin";
    std::error_code error;
    if (!fs::exists(boot.variableStore, error)) createVariableStore(boot.variableStore);
    configuration.bootLoader = boot;

    configuration.cpuCount = clampedCPUCount(devices.cpuCount);
    configuration.memorySize = clampedMemorySize(devices.memorySize);

    bool newHost = HostSystem::current().macOSMajorVersion >= 27;
    if (newHost && devices.gpu) {
        configuration.customVirtioDevices = {*devices.gpu};
    } else {
        GraphicsDevice graphics;
        graphics.kind = GraphicsDevice::Kind::virtio;
        graphics.scanouts = {{1920, 1200, 0}};
        configuration.graphicsDevices = {graphics};
    }

    configuration.storageDevices.push_back(
        {StorageDevice::Kind::virtioBlock,
         DiskImageAttachment::make(devices.disk, false, DiskCachingMode::cached, devices.diskSynchronization),
         std::nullopt});
    for (const auto& disk : devices.readOnlyDisks)
        configuration.storageDevices.push_back({StorageDevice::Kind::virtioBlock, diskAttachment(disk, true), std::nullopt});
    if (devices.installMedia)
        configuration.storageDevices.push_back(
            {StorageDevice::Kind::usbMassStorage, diskAttachment(*devices.installMedia, true), devices.installMediaID});

    if (devices.hasNetwork) {
        NetworkDevice network;
        network.attachment = NetworkDevice::Attachment::nat;
        if (devices.macAddress) {
            if (auto address = MACAddress::parse(*devices.macAddress)) network.macAddress = *address;
        }
        configuration.networkDevices = {network};
    }

    configuration.keyboards = {"usb"};
    configuration.pointingDevices = {"usbScreenCoordinate"};

    std::vector<SoundDevice::Stream> streams;
    if (devices.speakers) streams.push_back(SoundDevice::Stream::output);
    if (devices.microphone) streams.push_back(SoundDevice::Stream::input);
    if (devices.separateSound) {
        for (auto stream : streams) configuration.audioDevices.push_back(SoundDevice{{stream}});
    } else if (!streams.empty()) {
        configuration.audioDevices.push_back(SoundDevice{streams});
    }

    configuration.entropyDevices = 1;
    configuration.memoryBalloonDevices = 1;
    configuration.usbControllers = 1;

    DirectorySharingDevice share;
    share.tag = "brisel";
    share.share = DirectorySharingDevice::Share::multiple;
    share.directories =
        directoryShare(devices.sharedFolders, devices.toolsFolder, devices.clipboardShares, devices.agentFolder);
    configuration.directorySharingDevices = {share};
    if (devices.rosetta) {
        try {
            configuration.directorySharingDevices.push_back(DirectorySharingDevice::rosetta("rosetta"));
        } catch (const VirtualizationError&) {
            // No Rosetta on this host: the guest runs without it.
        }
    }

    ConsoleDevice console;
    if (devices.consoleLog) {
        const fs::path& log = *devices.consoleLog;
        std::shared_ptr<FileHandle> reading;
        if (devices.consoleInput) {
            ::mkfifo(devices.consoleInput->c_str(), 0600);  // an existing pipe is used as it is
            int fd = ::open(devices.consoleInput->c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) reading = std::make_shared<FileHandle>(fd);
        }
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (out < 0) throw FoundationError::system("open the console log", log, errno);
        ConsolePort port;
        port.isConsole = true;
        port.attachment = ConsolePort::Attachment::fileHandle;
        port.reading = reading;
        port.writing = std::make_shared<FileHandle>(out);
        console.ports[0] = port;
    }
    if (devices.agentPort) {
        ConsolePort port = *devices.agentPort;
        port.name = ConsolePort::spiceAgentPortName;
        console.ports[1] = port;
    }
    if (devices.consoleLog || devices.agentPort) configuration.consoleDevices = {console};

    configuration.socketDevices = 1;
    if (newHost) configuration.label = machineLabel(devices.name);
    configuration.validate();
    return configuration;
}

MacDisplay macDisplayForScreen(const std::optional<MainScreen>& screen) {
    if (!screen) return {1920, 1200, 80};
    double scale = screen->backingScaleFactor > 0 ? screen->backingScaleFactor : 1;
    return {int64_t(1440 * scale), int64_t(900 * scale), screen->pixelsPerInch};
}

MacDisplay macDisplayFromMainScreen(const std::optional<MainScreen>& screen, std::optional<int64_t> guestMajorVersion) {
    if (screen && screen->backingScaleFactor >= 2 && guestMajorVersion && *guestMajorVersion < 14) return {2944, 1840, 220};
    return macDisplayForScreen(screen);
}

namespace {
std::vector<uint8_t> identityFile(const fs::path& path) {
    std::string bytes = readFileContents(path, 1u << 20);  // its error is the caller's
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
}  // namespace

VirtualMachineConfiguration macOS(const MachineConfig& config, const MachineHardware& hardware, const fs::path& folder,
                                  const fs::path& baseFolder, const std::optional<fs::path>& toolsFolder,
                                  const std::optional<fs::path>& toolsDisk,
                                  const std::map<std::string, SharedDirectory>& namedShares,
                                  const std::optional<SharedDirectory>& agentFolder,
                                  const std::optional<MainScreen>& screen) {
    VirtualMachineConfiguration configuration;
    Platform platform;
    platform.kind = Platform::Kind::mac;
    platform.hardwareModel = identityFile(baseFolder / "hardware-model.bin");
    if (!isMacHardwareModel(platform.hardwareModel)) throw BriselError("the VM's hardware model can't be read");
    platform.macMachineIdentifier = identityFile(baseFolder / "machine-identifier.bin");
    if (!isMacMachineIdentifier(platform.macMachineIdentifier))
        throw BriselError("the VM's machine identifier can't be read");
    platform.auxiliaryStorage = folder / "aux.img";
    configuration.platform = platform;
    configuration.bootLoader = BootLoader{BootLoader::Kind::macOS, {}, {}, std::nullopt, {}};

    configuration.cpuCount = clampedCPUCount(hardware.cpuCount);
    configuration.memorySize = clampedMemorySize(hardware.memorySize);

    MacDisplay display = hardware.macDisplay ? *hardware.macDisplay : macDisplayForScreen(screen);
    GraphicsDevice graphics;
    graphics.kind = GraphicsDevice::Kind::mac;
    graphics.scanouts = {{display.widthInPixels, display.heightInPixels, display.pixelsPerInch}};
    configuration.graphicsDevices = {graphics};

    configuration.storageDevices.push_back({StorageDevice::Kind::virtioBlock,
                                            DiskImageAttachment::make(folder / "disk.asif", false, DiskCachingMode::automatic,
                                                                      DiskSynchronizationMode::full),
                                            std::nullopt});
    if (toolsDisk)
        configuration.storageDevices.push_back({StorageDevice::Kind::virtioBlock, diskAttachment(*toolsDisk, true), std::nullopt});

    NetworkDevice network;
    if (auto address = MACAddress::parse(config.macAddress)) network.macAddress = *address;
    configuration.networkDevices = {network};

    configuration.keyboards = {"mac"};
    configuration.pointingDevices = {"macTrackpad"};
    if (hardware.usbInput) {
        configuration.keyboards.push_back("usb");
        configuration.pointingDevices.push_back("usbScreenCoordinate");
    }

    SoundDevice sound;
    if (hardware.speakersEnabled) sound.streams.push_back(SoundDevice::Stream::output);
    if (hardware.microphoneEnabled) sound.streams.push_back(SoundDevice::Stream::input);
    if (!sound.streams.empty()) configuration.audioDevices = {sound};

    configuration.entropyDevices = 1;
    configuration.usbControllers = 1;

    DirectorySharingDevice share;
    share.tag = DirectorySharingDevice::macOSGuestAutomountTag;
    share.directories = directoryShare(config.sharedFolders, toolsFolder, namedShares, agentFolder);
    configuration.directorySharingDevices = {share};

    configuration.socketDevices = 1;
    if (HostSystem::current().macOSMajorVersion >= 27) configuration.label = machineLabel(config.name);
    configuration.validate();
    return configuration;
}

}  // namespace MachineConfiguration
}  // namespace brisel
