#include "app/containers/ContainerKernel.h"

#include "foundation/UTF8.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

namespace brisel {

namespace {

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<int> number(std::string_view text, size_t minDigits, size_t maxDigits) {
    if (text.size() < minDigits || text.size() > maxDigits) return std::nullopt;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' || text.front() == '+') return std::nullopt;
    return value;
}

// Zone abbreviations a kernel build machine prints, with their offsets in seconds.
std::optional<int> zoneOffset(std::string_view zone) {
    static const std::array<std::pair<std::string_view, int>, 11> zones = {{{"UTC", 0},
                                                                           {"GMT", 0},
                                                                           {"Z", 0},
                                                                           {"EST", -5 * 3600},
                                                                           {"EDT", -4 * 3600},
                                                                           {"CST", -6 * 3600},
                                                                           {"CDT", -5 * 3600},
                                                                           {"MST", -7 * 3600},
                                                                           {"MDT", -6 * 3600},
                                                                           {"PST", -8 * 3600},
                                                                           {"PDT", -7 * 3600}}};
    for (const auto& [name, offset] : zones)
        if (zone == name) return offset;
    return std::nullopt;
}

}  // namespace

std::optional<DockerTime> ContainerKernel::builtDate(std::string_view line) {
    auto pieces = words(line);
    if (pieces.size() < 6) return std::nullopt;
    std::span<std::string_view> last(pieces.end() - 6, pieces.end());
    static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (std::find(days.begin(), days.end(), last[0]) == days.end()) return std::nullopt;
    auto month = std::find(months.begin(), months.end(), last[1]);
    if (month == months.end()) return std::nullopt;
    auto day = number(last[2], 1, 2);
    const std::string_view clock = last[3];
    if (!day || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
    auto hour = number(clock.substr(0, 2), 2, 2), minute = number(clock.substr(3, 2), 2, 2), second = number(clock.substr(6, 2), 2, 2);
    auto year = number(last[5], 4, 4);
    if (!hour || !minute || !second || !year || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    std::optional<int> offset;
    const std::string_view zone = last[4];
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        auto hours = number(zone.substr(1, 2), 2, 2), minutes = number(zone.substr(3, 2), 2, 2);
        if (hours && minutes) offset = (zone[0] == '-' ? -1 : 1) * (*hours * 3600 + *minutes * 60);
    } else {
        offset = zoneOffset(zone);
    }
    if (!offset) return std::nullopt;
    // The date as RFC 3339 text, read by the engine records' own date reader.
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", *year, int(month - months.begin()) + 1, *day, *hour,
                  *minute, *second, *offset < 0 ? '-' : '+', std::abs(*offset) / 3600, std::abs(*offset) % 3600 / 60);
    return dockerDateParse(text);
}

std::optional<ContainerKernel> ContainerKernel::find(std::span<const uint8_t> bytes) {
    static constexpr std::string_view needle = "Linux version ";
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::optional<ContainerKernel> fallback;
    for (size_t from = 0;;) {
        size_t at = all.find(needle, from);
        if (at == std::string_view::npos) return fallback;
        const size_t start = at + needle.size();
        const std::string_view window = all.substr(start, 512);
        const std::string_view line = window.substr(0, std::min(window.find('\0'), window.find('\n')));
        from = start;
        if (!isValidUTF8(line)) continue;
        auto pieces = words(line);
        if (pieces.empty() || !(pieces[0][0] >= '0' && pieces[0][0] <= '9')) continue;  // a format string, a mention
        if (auto built = builtDate(line)) return ContainerKernel{std::string(pieces[0]), built};
        if (!fallback) fallback = ContainerKernel{std::string(pieces[0]), std::nullopt};
    }
}

std::optional<ContainerKernel> ContainerKernel::read(const std::filesystem::path& image) {
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
        ::close(fd);
        return std::nullopt;
    }
    void* mapped = ::mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::nullopt;
    auto found = find({static_cast<const uint8_t*>(mapped), size_t(status.st_size)});
    ::munmap(mapped, size_t(status.st_size));
    return found;
}

}  // namespace brisel
