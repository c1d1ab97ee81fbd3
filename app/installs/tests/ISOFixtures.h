#pragma once
// ISO images for the reader and recognition tests, made by xorriso from a folder of files.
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

}  // namespace brisel::testing
