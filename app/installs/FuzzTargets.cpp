#include "app/installs/FuzzTargets.h"

#include "app/installs/ASIFImage.h"
#include "app/installs/AppleArchive.h"
#include "app/installs/DownloadSizes.h"
#include "app/installs/FileDownloader.h"
#include "app/installs/ISO9660.h"
#include "app/installs/InstallError.h"
#include "app/installs/LinuxISO.h"
#include "app/installs/LinuxMedia.h"
#include "app/installs/LinuxRelease.h"
#include "app/installs/OSImage.h"
#include "app/installs/ParallelsDisk.h"
#include "app/installs/ParallelsVM.h"
#include "app/installs/WindowsMedia.h"
#include "app/installs/ReleaseText.h"
#include "foundation/PropertyList.h"
#include "platform/virtualization/RestoreImage.h"
#include "shared/model/DecodingError.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace brisel {

namespace {
std::string_view asText(std::span<const uint8_t> input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
}
}  // namespace

void fuzzContentRange(std::span<const uint8_t> input) {
    auto range = parseContentRange(std::string(asText(input)));
    if (range && range->start && (*range->start < 0 || *range->start > FileDownloader::largestByteCount)) abort();
    if (range && range->total && (*range->total < 0 || *range->total > FileDownloader::largestByteCount)) abort();
}

void fuzzChecksumList(std::span<const uint8_t> input) {
    std::string text = decodeUTF8(asText(input));
    (void)checksumInList(text, "ubuntu-24.04.5-desktop-arm64.iso");
    (void)newestUbuntuBuild(text, "24.04", "-desktop-arm64.iso");
    for (const auto& line : lines(text)) (void)versionInTaggedLine(line, "CentOS-Stream-10-", "-aarch64-boot.iso");
    (void)newestListedVersion(text, R"(kali-linux-(\d{4}\.\d+)-installer-arm64\.iso)");
    (void)newestListedVersion(text, R"(debian-(\d+\.\d+\.\d+)-arm64-netinst\.iso)");
    for (const auto& line : lines(text)) (void)isNewer(line, "24.04.5");
}

void fuzzReleaseListing(std::span<const uint8_t> input) {
    (void)LinuxRelease::Build::decode(asText(input));
    (void)LinuxISO::liveMediaPath(decodeUTF8(asText(input)));
    (void)isUbuntuServerSources(decodeUTF8(asText(input)));
}

// A record that decodes encodes to the same record.
void fuzzImageJSON(std::span<const uint8_t> input) {
    OSImage image;
    try {
        image = OSImage::decode(asText(input));
    } catch (const DecodingError&) {
        return;
    }
    OSImage again = OSImage::decode(image.encode());
    again.createdAt = image.createdAt;  // written with milliseconds
    if (!(again == image)) abort();
}

// A restore image's description, as its archive or the catalogue carries it.
void fuzzRestoreImage(std::span<const uint8_t> input) {
    try {
        auto description = PropertyList::decode(asText(input));
        (void)virtualization::RestoreImage::fromPropertyList(description, "file:///x.ipsw");
    } catch (const PropertyList::Failure&) {
    } catch (const virtualization::RestoreImageError&) {
    }
}

void fuzzProductsCatalog(std::span<const uint8_t> input) {
    auto entries = WindowsMedia::parseCatalog(decodeUTF8(asText(input)));
    (void)WindowsMedia::choose({"de-DE", "en-AU", "pt"}, entries);
    for (const auto& entry : entries) (void)entry.build();
}

// The name of a user's Windows ISO: any bytes give a version and a release made of its own digits.
void fuzzWindowsVersion(std::span<const uint8_t> input) {
    auto [version, release] = windowsVersion(asText(input));
    if (version.empty() || release.empty()) std::abort();
}

// A transfer file's container and entries, read as unpacking reads them (without writing files).
void fuzzTransferArchive(std::span<const uint8_t> input) {
    size_t at = 0;
    AppleArchive::CompressedReader reader([&](char* into, size_t count) {
        const size_t take = std::min(count, input.size() - at);
        if (take == 0) return size_t(0);
        std::memcpy(into, input.data() + at, take);
        at += take;
        return take;
    });
    std::vector<char> buffer(1 << 16);
    try {
        for (int entries = 0; entries < 1000 && !reader.atEnd(); ++entries) {
            const AppleArchive::Header header = AppleArchive::readHeader(reader);
            for (uint64_t left = header.blobBytes(); left > 0;) {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
                if (reader.read(buffer.data(), take) != take) return;
                left -= take;
            }
        }
    } catch (const AppleArchive::FormatError&) {
    }
}

namespace {

// A folder of the fuzzer's own for the Parallels disk files.
const std::filesystem::path& parallelsFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "brisel-fuzz-parallels-XXXXXX").string();
        static char made[4096];
        std::snprintf(made, sizeof made, "%s", ::mkdtemp(pattern.data()));
        // Removed when the program ends, so that replaying the saved inputs leaves nothing behind.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return std::filesystem::path(made);
    }();
    return folder;
}

void writeFuzzFile(const std::filesystem::path& file, std::span<const uint8_t> input) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(input.data()),
                                                                   static_cast<std::streamsize>(input.size()));
}

}  // namespace

// A Parallels disk's DiskDescriptor.xml.
void fuzzDiskDescriptor(std::span<const uint8_t> input) {
    writeFuzzFile(parallelsFolder() / "DiskDescriptor.xml", input);
    try {
        (void)ParallelsDisk::read(parallelsFolder(), "Fuzz");
    } catch (const std::exception&) {
    }
}

// An expanding image's header and table, read through a disk of one layer.
void fuzzParallelsImage(std::span<const uint8_t> input) {
    static constexpr std::string_view descriptor =
        "<Parallels_disk_image><Disk_Parameters><Disk_size>16384</Disk_size></Disk_Parameters>"
        "<StorageData><Storage><Image><GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID>"
        "<File>x.hds</File></Image></Storage></StorageData></Parallels_disk_image>";
    writeFuzzFile(parallelsFolder() / "DiskDescriptor.xml",
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size()));
    writeFuzzFile(parallelsFolder() / "x.hds", input);
    try {
        ParallelsDisk disk = ParallelsDisk::read(parallelsFolder(), "Fuzz");
        auto open = disk.openLayers();
        (void)disk.read(open, 0, 4096);
        (void)disk.read(open, disk.size - 100, 4096);
        (void)disk.allocatedBytes();
    } catch (const std::exception&) {
    }
}

// A Parallels machine's config.pvs.
void fuzzParallelsConfig(std::span<const uint8_t> input) {
    writeFuzzFile(parallelsFolder() / "config.pvs", input);
    try {
        (void)ParallelsVM::read(parallelsFolder());
    } catch (const std::exception&) {
    }
}

// Parallels Desktop's list of machines.
void fuzzParallelsList(std::span<const uint8_t> input) {
    writeFuzzFile(parallelsFolder() / "list.xml", input);
    (void)ParallelsListing::all(parallelsFolder() / "list.xml", parallelsFolder() / "no-home");
}

// diskutil's answer to an attach, as the ASIF image code reads it.
void fuzzAttachPlist(std::span<const uint8_t> input) {
    try {
        (void)ASIFImage::wholeDisk(asText(input), "fuzz.asif");
    } catch (const std::exception&) {
    }
}

// A disk's own grub.cfg, read as the menu builders read it.
void fuzzBootMenus(std::span<const uint8_t> input) {
    const std::string text = decodeUTF8(asText(input));
    (void)LinuxMedia::popOSMenu(text);
    (void)LinuxMedia::debianMenu(text, LinuxDistribution::kali);
    (void)LinuxMedia::omarchyMenu(text);
}

// The image goes to an anonymous memory file so that the reader opens it as it opens any image.
void fuzzISO9660(std::span<const uint8_t> input) {
    int file = ::memfd_create("fuzz-iso", MFD_CLOEXEC);
    if (file < 0) return;
    size_t written = 0;
    while (written < input.size()) {
        ssize_t count = ::write(file, input.data() + written, input.size() - written);
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
    const std::filesystem::path path = "/proc/self/fd/" + std::to_string(file);
    try {
        for (const char* name : {".disk/info", "EFI/BOOT/BOOTAA64.EFI", "boot/grub/grub.cfg", "a/b/c/d"})
            (void)ISO9660::text(name, path);
        (void)LinuxISO::identify(path);
    } catch (const InstallError&) {
    } catch (const BriselError&) {
    } catch (const std::system_error&) {
    }
    ::close(file);
}

}  // namespace brisel
