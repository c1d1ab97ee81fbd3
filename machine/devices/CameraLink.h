#pragma once
// What the host and a guest's camera program say on the camera connection (macOS guests connect to
// host port 51784; on Linux guests the host connects to guest port 853, with the same forms).
// Guest → host: text lines ending in a line feed:
//   "camera-start nv12 <width> <height> <frames per second>"  a program in the guest uses the camera
//   "camera-stop"                                             no program does any more
//   "camera-approve"                                          the guest asks its user to allow the camera
//   "camera-ready"                                            the guest's camera is ready for pictures
//   "camera-problem <base64 of a JSON string>"                the camera can't work there, and why
// Host → guest: pictures only, each "BRSF", the picture's length (32-bit little-endian) and the
// NV12 picture (the luma rows, then the half-height rows of Cb, Cr pairs).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::CameraLink {

constexpr uint32_t hostPort = 51784;
constexpr uint32_t guestPort = 853;
constexpr size_t longestLine = 64 * 1024;

struct Start {
    int width = 0;
    int height = 0;
    int framesPerSecond = 0;
    bool operator==(const Start&) const = default;
};
struct Stop {};
struct Approve {};
struct Ready {};
struct Problem {
    std::string text;
};
using GuestLine = std::variant<Start, Stop, Approve, Ready, Problem>;

// None for a line of another form, an unreadable size (1 to 4096 pixels, even, 1 to 120 per
// second) or a problem that isn't base64 of a JSON string.
std::optional<GuestLine> parseGuestLine(std::string_view line);
// The frame that carries one picture.
std::vector<uint8_t> frame(const std::vector<uint8_t>& picture);
void fuzzGuestLine(std::string_view input);

}  // namespace brisel::CameraLink
