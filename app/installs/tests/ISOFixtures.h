#pragma once
// ISO images for the reader and recognition tests, made by xorriso from a folder of files.
#include "app/installs/OSImage.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "platform/http/tests/TestServer.h"

#include <filesystem>
#include <map>
#include <string>

namespace brisel::testing {

struct ISOFixture {
    std::map<std::string, std::string> files;  // path in the image → contents
    std::string volume = "TEST";
    std::string options = "-R -J";              // mkisofs-style options: Rock Ridge, Joliet
};

inline std::filesystem::path makeISO(const TemporaryFolder& folder, const std::string& name, const ISOFixture& fixture) {
    auto tree = folder / (name + ".tree");
    std::filesystem::remove_all(tree);
    std::filesystem::create_directories(tree);
    for (const auto& [path, contents] : fixture.files) {
        std::filesystem::create_directories((tree / path).parent_path());
        writeWhole(tree / path, contents);
    }
    auto image = folder / name;
    std::filesystem::remove(image);
    http::testing::runShell("xorriso -as mkisofs " + fixture.options + " -V '" + fixture.volume + "' -o '" +
                            image.string() + "' '" + tree.string() + "' >/dev/null 2>&1");
    return image;
}

inline std::string shellOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// An Ubuntu 26.04.1 install disc "u.iso" in `where`, with the files the disc recognition and the
// boot menu rewrite look for, and its image record (not written).
inline OSImage ubuntuImage(const TemporaryFolder& scratch, const std::filesystem::path& where) {
    std::filesystem::create_directories(where);
    const auto made = makeISO(scratch, "u.iso",
                              ISOFixture{{{"boot/grub/grub.cfg", "set timeout=30\n" + std::string(600, '#')},
                                          {"casper/install-sources.yaml", "sources:\n  - id: ubuntu-desktop-minimal\n"}}});
    std::filesystem::rename(made, where / "u.iso");
    OSImage image;
    image.guest = GuestOS::linux;
    image.distribution = LinuxDistribution::ubuntu;
    image.version = "26.04.1 LTS";
    image.build = "26.04.1";
    image.fileName = "u.iso";
    image.folder = where;
    image.isKept = false;
    return image;
}

}  // namespace brisel::testing
