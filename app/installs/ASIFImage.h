#pragma once
// ASIF disk images, the sparse disk format of a machine's main disk: created empty, attached without
// mounting, and filled through the attached device by a writer of the caller's. Driven through the
// diskutil program (here the stand-in in platform/tools, whose attached device is the image file).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

class ASIFImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~ASIFImageError() override;
};

namespace ASIFImage {

// The diskutil program: "brisel-diskutil" beside this program unless set.
std::filesystem::path diskutilPath();
void setDiskutilPath(std::filesystem::path path);

// diskutil's standard output when it exits with status 0; else ASIFImageError "diskutil <command>
// failed: <what it said>". A program that cannot be started throws std::system_error.
std::string runDiskutil(const std::vector<std::string>& arguments);

void create(const std::filesystem::path& image, int64_t size);
// The whole-disk device the image is attached as.
std::string attach(const std::filesystem::path& image, bool readOnly = false);
// The whole-disk device in an attach answer: the first dev-entry that is "disk" and digits, or (the
// stand-in's answer) an absolute path. Throws ASIFImageError naming the image's file, or the property
// list reader's failure.
std::string wholeDisk(std::string_view attachAnswer, const std::filesystem::path& image);
// The node a writer opens for a device: "/dev/r<device>", or the path itself.
std::filesystem::path rawDevice(const std::string& device);

// Creates the image, attaches it writable and calls `body` with the device opened for writing; on
// any failure after creating it the image is ejected and removed and the failure passed on.
void write(const std::filesystem::path& image, int64_t size, const std::function<void(int)>& body);

}  // namespace ASIFImage
}  // namespace brisel
