#include "app/installs/LinuxMedia.h"

#include "app/installs/ISO9660.h"
#include "app/installs/LinuxISO.h"
#include "app/installs/ReleaseText.h"
#include "shared/model/DecodingError.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace brisel::LinuxMedia {

namespace fs = std::filesystem;

namespace {

// Copies are searched for in pieces of this size, so that a large FAT image is never read whole.
constexpr uint64_t searchPiece = 4u << 20;

class ImageFile {
public:
    explicit ImageFile(const fs::path& path) : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    ~ImageFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    int fd() const { return m_fd; }
    void write(uint64_t offset, std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t count = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw std::system_error(count == 0 ? EIO : errno, std::generic_category(), "write");
            done += static_cast<size_t>(count);
        }
    }
    void close() {
        int fd = m_fd;
        m_fd = -1;
        if (::fsync(fd) != 0) {
            int code = errno;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "fsync");
        }
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
    }

private:
    int m_fd;
};

[[noreturn]] void refuse(const std::string& clause) { throw BriselError(clause); }

std::string unknown(std::string_view path) { return "the install disk's " + std::string(path) + " isn't the one Brisel knows"; }

// The length of the UTF-8 whitespace character at `at`, or 0.
size_t whitespaceAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned c = byte(at);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
    if (c == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;
    if (c == 0xE2 && byte(at + 1) == 0x80) {
        const unsigned d = byte(at + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;
    if (c == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;
    return 0;
}

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> found;
    std::string current;
    for (size_t i = 0; i < line.size();) {
        if (size_t length = whitespaceAt(line, i)) {
            if (!current.empty()) found.push_back(std::move(current));
            current.clear();
            i += length;
        } else {
            current.push_back(line[i++]);
        }
    }
    if (!current.empty()) found.push_back(std::move(current));
    return found;
}

std::string trimWhitespace(std::string_view line) {
    size_t start = 0;
    while (start < line.size()) {
        size_t length = whitespaceAt(line, start);
        if (!length) break;
        start += length;
    }
    size_t end = line.size();
    // Whitespace characters are at most three bytes; try each length from the end.
    for (bool trimmedOne = true; trimmedOne && end > start;) {
        trimmedOne = false;
        for (size_t length = 1; length <= 3 && length <= end - start; ++length) {
            if (whitespaceAt(line.substr(0, end), end - length) == length) {
                end -= length;
                trimmedOne = true;
                break;
            }
        }
    }
    return std::string(line.substr(start, end - start));
}

std::string joined(const std::vector<std::string>& pieces, size_t from = 0) {
    std::string text;
    for (size_t i = from; i < pieces.size(); ++i) {
        if (i > from) text += ' ';
        text += pieces[i];
    }
    return text;
}

// The words of the first line whose first word is `first` and that has at least two words.
std::optional<std::vector<std::string>> lineStarting(const std::vector<std::string>& lines, std::string_view first) {
    for (const auto& line : lines) {
        auto found = words(line);
        if (found.size() >= 2 && found[0] == first) return found;
    }
    return std::nullopt;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string menu(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

std::string ubuntuMenu(bool isTerminal) {
    return menu({"set timeout=0", "set default=0", "menuentry \"Install Ubuntu\" {", "    set gfxpayload=keep",
                 "    linux  /casper/vmlinuz autoinstall --- " + std::string(isTerminal ? "fbcon=font:TER16x32" : "quiet splash") +
                     " " + std::string(consoleArguments),
                 "    initrd /casper/initrd", "}"});
}

std::string fedoraMenu(std::string_view label) {
    const std::string name(label);
    return menu({"set default=\"0\"", "set timeout=0", "search --no-floppy --set=root -l '" + name + "'",
                 "menuentry 'Install' --class red --class gnu-linux --class gnu --class os {",
                 "\tlinux /images/pxeboot/vmlinuz inst.stage2=hd:LABEL=" + name + " inst.ks=hd:LABEL=OEMDRV:/ks.cfg " +
                     std::string(consoleArguments) + " quiet",
                 "\tinitrd /images/pxeboot/initrd.img", "}"});
}

std::optional<std::string> popOSMenu(std::string_view grubConfiguration) {
    const auto all = lines(grubConfiguration);
    auto kernel = lineStarting(all, "linux");
    auto initrd = lineStarting(all, "initrd");
    if (!kernel || !initrd) return std::nullopt;
    std::vector<std::string> kept;
    for (size_t i = 2; i < kernel->size(); ++i) {
        const std::string& word = (*kernel)[i];
        if (word == "quiet" || word == "splash" || word == "---" || word.find('$') != std::string::npos) continue;
        kept.push_back(word);
    }
    std::string arguments = joined(kept);
    return menu({"set timeout=0", "set default=0", "menuentry \"Install Pop_OS\" {", "    set gfxpayload=keep",
                 "    linux  " + (*kernel)[1] + " " + arguments +
                     " systemd.mount-extra=LABEL=BRISELSETUP:/run/brisel:vfat:ro systemd.run=/run/brisel/install.sh "
                     "systemd.run_success_action=poweroff systemd.run_failure_action=none " +
                     std::string(consoleArguments),
                 "    initrd " + joined(*initrd, 1), "}"});
}

std::optional<std::string> debianMenu(std::string_view grubConfiguration, LinuxDistribution distribution) {
    const auto all = lines(grubConfiguration);
    auto kernel = lineStarting(all, "linux");
    auto initrd = lineStarting(all, "initrd");
    if (!kernel || !initrd) return std::nullopt;
    std::vector<std::string> kept;
    for (size_t i = 2; i < kernel->size(); ++i) {
        const std::string& word = (*kernel)[i];
        if (word == "---") break;
        if (startsWith(word, "preseed/") || startsWith(word, "simple-cdd/") || startsWith(word, "auto") ||
            startsWith(word, "priority="))
            continue;
        kept.push_back(word);
    }
    const std::string title = distribution == LinuxDistribution::kali ? "Kali Linux" : "Brisel OS";
    return menu({"set timeout=0", "set default=0", "search --no-floppy --set=brisel --label BRISELSETUP",
                 "menuentry \"Install " + title + "\" {", "    set gfxpayload=keep",
                 "    linux  " + (*kernel)[1] + " " + joined(kept) +
                     " auto=true priority=critical preseed/file=/brisel/preseed.cfg --- quiet",
                 "    initrd " + joined(*initrd, 1) +
                     " newc:brisel/preseed.cfg:($brisel)/preseed.cfg newc:brisel/install.sh:($brisel)/install.sh",
                 "}"});
}

std::optional<std::string> omarchyMenu(std::string_view grubConfiguration) {
    std::vector<std::string> all;
    for (const auto& line : lines(grubConfiguration)) all.push_back(trimWhitespace(line));
    std::optional<std::string> liveKernel;
    for (const auto& line : all)
        if (startsWith(line, "set live_kernel=")) {
            liveKernel = line.substr(16);
            break;
        }
    auto entry = std::find_if(all.begin(), all.end(), [](const std::string& line) {
        return startsWith(line, "menuentry ") && line.find("--id 'archlinux' ") != std::string::npos;
    });
    if (entry == all.end()) return std::nullopt;
    auto end = std::find(entry + 1, all.end(), "}");
    std::optional<std::string> kernel, initrd;
    for (auto it = entry + 1; it != end; ++it) {
        if (!kernel && startsWith(*it, "linux ")) kernel = *it;
        if (!initrd && startsWith(*it, "initrd ")) initrd = *it;
    }
    if (!kernel || !initrd) return std::nullopt;
    for (std::string* line : {&*kernel, &*initrd}) {
        if (line->find("${live_kernel}") == std::string::npos) continue;
        if (!liveKernel || liveKernel->empty()) return std::nullopt;
        *line = replaceAll(*line, "${live_kernel}", *liveKernel);
    }
    return menu({"insmod part_gpt", "insmod iso9660", "insmod all_video", "set timeout=0", "set default=0",
                 "menuentry \"Install Omarchy\" {", "    set gfxpayload=keep",
                 "    " + *kernel + " systemd.mask=systemd-networkd-wait-online.service", "    " + *initrd, "}"});
}

void replaceInPlace(std::string_view path, const fs::path& iso, std::string_view expectedStart, std::string_view text,
                    std::optional<std::string_view> alsoInside) {
    auto location = ISO9660::find(path, iso);
    if (!location) refuse("the install disk has no " + std::string(path));
    ImageFile image(iso);
    // A menu of more than a mebibyte is no disk we know, and is not read into memory.
    if (static_cast<uint64_t>(location->size) > menuSizeLimit) refuse(unknown(path));
    const std::string old = ISO9660::read(image.fd(), location->offset, static_cast<uint64_t>(location->size));
    if (!startsWith(old, expectedStart)) refuse(unknown(path));
    if (text.size() > old.size()) refuse("the new " + std::string(path) + " is too long");
    std::string bytes(text);
    bytes.resize(old.size(), '\n');

    std::vector<uint64_t> places = {location->offset};
    if (alsoInside && !old.empty()) {
        if (auto inside = ISO9660::find(*alsoInside, iso)) {
            const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(inside->size, 0));
            uint64_t searchFrom = 0;
            // Windows overlap by one byte less than the old file, so that a copy across two pieces
            // is found in the first; a copy is searched for again only after the end of the last.
            for (uint64_t base = 0; base < size; base += searchPiece) {
                const uint64_t length = std::min<uint64_t>(searchPiece + old.size() - 1, size - base);
                const std::string window = ISO9660::read(image.fd(), inside->offset + base, length);
                size_t at = searchFrom > base ? static_cast<size_t>(searchFrom - base) : 0;
                for (size_t found; (found = window.find(old, at)) != std::string::npos;) {
                    places.push_back(inside->offset + base + found);
                    searchFrom = base + found + old.size();
                    at = found + old.size();
                }
                if (window.size() < length || base + length >= size) break;
            }
        }
    }
    for (uint64_t place : places) image.write(place, bytes);
    image.close();
}

void rewriteBootMenu(const fs::path& iso, LinuxDistribution distribution, bool isTerminal) {
    switch (distribution) {
    case LinuxDistribution::ubuntu: {
        const std::string sources = ISO9660::text("casper/install-sources.yaml", iso).value_or("");
        if (isTerminal && !isUbuntuServerSources(sources)) refuse("the install disk isn't Ubuntu Server's");
        if (!isTerminal && sources.find("ubuntu-desktop-minimal") == std::string::npos)
            refuse("the install disk isn't Ubuntu Desktop's");
        replaceInPlace("/boot/grub/grub.cfg", iso, "set timeout", ubuntuMenu(isTerminal));
        return;
    }
    case LinuxDistribution::fedora:
    case LinuxDistribution::centOS:
        replaceInPlace("/EFI/BOOT/grub.cfg", iso, "set default", fedoraMenu(ISO9660::volumeIdentifier(iso)),
                       "/images/efiboot.img");
        return;
    case LinuxDistribution::popOS:
    case LinuxDistribution::kali:
    case LinuxDistribution::briselOS:
    case LinuxDistribution::omarchy: break;
    }
    const std::string path = "/boot/grub/grub.cfg";
    auto text = ISO9660::text(path, iso);
    if (!text) refuse("the install disk has no " + path);
    std::string_view mark;
    std::optional<std::string> built;
    std::string expectedStart;
    const auto all = lines(*text);
    const std::string firstLine = all.empty() ? std::string() : all.front();
    switch (distribution) {
    case LinuxDistribution::popOS:
        mark = "systemd.run=/run/brisel/";
        if (text->find(mark) != std::string::npos) return;
        built = popOSMenu(*text);
        expectedStart = "if loadfont";
        break;
    case LinuxDistribution::omarchy:
        mark = "systemd.mask=systemd-networkd-wait-online.service";
        if (text->find(mark) != std::string::npos) return;
        built = omarchyMenu(*text);
        expectedStart = firstLine;
        break;
    default:
        mark = "preseed/file=/brisel/";
        if (text->find(mark) != std::string::npos) return;
        built = debianMenu(*text, distribution);
        expectedStart = firstLine;
        break;
    }
    if (!built) refuse(unknown(path));
    replaceInPlace(path, iso, expectedStart, *built);
}

}  // namespace brisel::LinuxMedia
