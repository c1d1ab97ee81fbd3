#pragma once
// A virtual machine's complete configuration as the virtualization layer takes it: platform, boot
// loader, processors, memory and every device, each as a plain record. `validate()` applies the
// layer's rules before a machine can be made from it; `description()` is its JSON text (sorted keys),
// which tests compare with golden files.
#include "platform/virtualization/FileHandle.h"
#include "platform/virtualization/MachineIdentifier.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace virtualization {

// A refusal of the layer: a sentence naming what is wrong. Thrown by validate() and the attachments.
class VirtualizationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~VirtualizationError() override;
};

enum class DiskCachingMode { automatic, uncached, cached };
enum class DiskSynchronizationMode { full, fsync, none };

// A disk image attached to a storage device. Made only for a file that exists and can be opened as
// asked (read-only or writable); throws VirtualizationError otherwise.
struct DiskImageAttachment {
    std::filesystem::path path;
    bool readOnly = false;
    DiskCachingMode caching = DiskCachingMode::automatic;
    DiskSynchronizationMode synchronization = DiskSynchronizationMode::full;

    static DiskImageAttachment make(std::filesystem::path path, bool readOnly,
                                    DiskCachingMode caching = DiskCachingMode::automatic,
                                    DiskSynchronizationMode synchronization = DiskSynchronizationMode::full);
};

struct StorageDevice {
    enum class Kind { virtioBlock, usbMassStorage };
    Kind kind = Kind::virtioBlock;
    DiskImageAttachment attachment;
    std::optional<std::array<uint8_t, 16>> uuid;  // USB mass storage only
};

// A network card's MAC address; parse() takes "xx:xx:xx:xx:xx:xx" (hex digits of either case).
struct MACAddress {
    std::array<uint8_t, 6> bytes{};
    static std::optional<MACAddress> parse(const std::string& text);
    // A random, locally administered unicast address.
    static MACAddress random();
    std::string string() const;
};

struct NetworkDevice {
    enum class Attachment { nat, bridged, fileHandle, none };  // none: the card is detached
    Attachment attachment = Attachment::nat;
    std::string bridgedInterface;                   // bridged
    std::shared_ptr<FileHandle> handle;             // fileHandle: one datagram a frame
    uint64_t maximumTransmissionUnit = 1500;        // fileHandle
    MACAddress macAddress = MACAddress::random();
};

struct GraphicsDevice {
    enum class Kind { virtio, mac };
    struct Scanout {
        int64_t widthInPixels = 0;
        int64_t heightInPixels = 0;
        int64_t pixelsPerInch = 0;  // mac displays
    };
    Kind kind = Kind::virtio;
    std::vector<Scanout> scanouts;
};

// A device of the caller's own on the virtio transport (the Linux GPU bridge).
struct CustomVirtioDevice {
    uint16_t deviceID = 0;
    std::string name;
};

struct SoundDevice {
    enum class Stream { output, input };  // output to the host's speakers, input from its microphone
    std::vector<Stream> streams;
};

struct SharedDirectory {
    std::filesystem::path path;
    bool readOnly = false;
    friend bool operator==(const SharedDirectory&, const SharedDirectory&) = default;
};

// One file-system device: a tag and what it shares.
struct DirectorySharingDevice {
    enum class Share { multiple, single, rosetta };
    std::string tag;
    Share share = Share::multiple;
    std::map<std::string, SharedDirectory> directories;  // multiple: by entry name
    SharedDirectory directory;                           // single

    // The tag every macOS guest mounts by itself.
    static constexpr const char* macOSGuestAutomountTag = "com.apple.virtio-fs.automount";
    // Whether a name may be an entry of a multiple-directory share; throws VirtualizationError when not.
    static void validateName(const std::string& name);
    // Rosetta's share for Linux guests; throws VirtualizationError when this host has none.
    static DirectorySharingDevice rosetta(std::string tag);
    // This host's Rosetta switch (off: it has none).
    static bool rosettaAvailable();
    static void setRosettaAvailable(bool available);
    enum class RosettaAvailability { notSupported, notInstalled, installed };
    static RosettaAvailability rosettaAvailability();
};

struct ConsolePort {
    enum class Attachment { fileHandle, spiceAgent, socket };
    std::string name;
    bool isConsole = false;
    Attachment attachment = Attachment::fileHandle;
    std::shared_ptr<FileHandle> reading;  // fileHandle: what the guest reads, may be none
    std::shared_ptr<FileHandle> writing;  // fileHandle: where the guest's output goes, may be none
    // The port name of the spice agent's channel.
    static constexpr const char* spiceAgentPortName = "com.redhat.spice.0";
};

struct ConsoleDevice {
    std::map<uint32_t, ConsolePort> ports;  // by index
};

struct Platform {
    enum class Kind { generic, mac };
    Kind kind = Kind::generic;
    MachineIdentifier machineIdentifier;
    bool nestedVirtualization = false;       // generic
    std::vector<uint8_t> hardwareModel;      // mac
    std::vector<uint8_t> macMachineIdentifier;  // mac
    std::filesystem::path auxiliaryStorage;  // mac
};

struct BootLoader {
    enum class Kind { efi, macOS, linuxKernel };
    Kind kind = Kind::efi;
    std::filesystem::path variableStore;  // efi
    std::filesystem::path kernel;         // linuxKernel
    std::optional<std::filesystem::path> initialRamdisk;
    std::string commandLine;
};

class VirtualMachineConfiguration {
public:
    std::optional<Platform> platform;
    std::optional<BootLoader> bootLoader;
    int64_t cpuCount = 1;
    uint64_t memorySize = 0;
    std::optional<std::string> label;
    std::vector<StorageDevice> storageDevices;
    std::vector<NetworkDevice> networkDevices;
    std::vector<GraphicsDevice> graphicsDevices;
    std::vector<CustomVirtioDevice> customVirtioDevices;
    std::vector<std::string> keyboards;         // "usb", "mac"
    std::vector<std::string> pointingDevices;   // "usbScreenCoordinate", "macTrackpad"
    std::vector<SoundDevice> audioDevices;
    int entropyDevices = 0;
    int memoryBalloonDevices = 0;
    int usbControllers = 0;
    std::vector<DirectorySharingDevice> directorySharingDevices;
    std::vector<ConsoleDevice> consoleDevices;
    int socketDevices = 0;

    static int64_t minimumAllowedCPUCount();
    static int64_t maximumAllowedCPUCount();
    static uint64_t minimumAllowedMemorySize();
    static uint64_t maximumAllowedMemorySize();
    // This host's nested-virtualisation switch (off unless set).
    static bool isNestedVirtualizationSupported();
    static void setNestedVirtualizationSupported(bool supported);

    // Throws VirtualizationError with the first rule the configuration breaks.
    void validate() const;
    // Sorted-key JSON of the whole configuration; file handles are shown by the file's role only.
    std::string description() const;
};

}  // namespace virtualization
