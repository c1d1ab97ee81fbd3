#include "platform/workspace/MountTable.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace workspace {

namespace {

std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        auto octal = [](char c) { return c >= '0' && c <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(separator, start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

bool parseNumber(std::string_view text, unsigned& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

MountTable MountTable::parse(std::string_view text) {
    MountTable table;
    for (std::string_view line : split(text, '\n')) {
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        std::vector<std::string_view> fields = split(line, ' ');
        size_t dash = 0;
        for (size_t i = 6; i < fields.size(); ++i) {
            if (fields[i] == "-") {
                dash = i;
                break;
            }
        }
        if (dash == 0 || dash + 2 >= fields.size()) continue;
        std::string_view numbers = fields[2];
        size_t colon = numbers.find(':');
        unsigned major = 0, minor = 0;
        if (colon == std::string_view::npos || !parseNumber(numbers.substr(0, colon), major) ||
            !parseNumber(numbers.substr(colon + 1), minor)) {
            continue;
        }
        Mount mount;
        mount.device = makedev(major, minor);
        mount.root = unescape(fields[3]);
        mount.mountPoint = unescape(fields[4]);
        for (std::string_view option : split(fields[5], ',')) mount.options.emplace_back(option);
        mount.fileSystemType = unescape(fields[dash + 1]);
        mount.source = unescape(fields[dash + 2]);
        if (!mount.mountPoint.is_absolute()) continue;
        table.m_mounts.push_back(std::move(mount));
    }
    return table;
}

MountTable MountTable::current() {
    std::ifstream in("/proc/self/mountinfo");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return parse(text);
}

std::optional<Mount> MountTable::mountOf(const fs::path& path) const {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    if (error) canonical = path.lexically_normal();
    std::string target = canonical.string();
    std::optional<Mount> best;
    size_t bestLength = 0;
    for (const Mount& mount : m_mounts) {
        std::string point = mount.mountPoint.string();
        bool inside = target == point || point == "/" ||
                      (target.size() > point.size() && target.compare(0, point.size(), point) == 0 &&
                       target[point.size()] == '/');
        if (!inside) continue;
        if (!best || point.size() >= bestLength) {
            best = mount;
            bestLength = point.size();
        }
    }
    return best;
}

void fuzzMountTable(std::span<const uint8_t> input) {
    MountTable table = MountTable::parse(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    (void)table.mountOf("/home/user/file");
}

}  // namespace workspace
