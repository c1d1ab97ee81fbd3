#include "app/library/MachineLimits.h"

#include "shared/model/BaseImage.h"
#include "shared/model/ModelFiles.h"
#include "platform/virtualization/MemoryLimits.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

namespace brisel {

namespace {

constexpr int64_t mib = int64_t(1) << 20;
constexpr int64_t gib = int64_t(1) << 30;
constexpr int64_t gigabyte = 1000000000;

int64_t roundUp(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

// Halves away from zero, as the memory menus round.
int64_t roundHalfAway(double value) { return int64_t(std::llround(value)); }

// One compiled pattern with a match limit: typed text is short, but nothing here may run away on
// whatever is pasted into a field.
class Pattern {
public:
    explicit Pattern(const char* pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error,
                               &offset, nullptr);
        m_context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(m_context, 100000);
    }
    ~Pattern() {
        pcre2_match_context_free(m_context);
        pcre2_code_free(m_code);
    }
    // The groups of the first match (0 the whole match) as byte ranges, none without a match.
    std::optional<std::vector<std::pair<size_t, size_t>>> match(std::string_view text, size_t from = 0) const {
        if (!m_code) return std::nullopt;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(m_code, nullptr), pcre2_match_data_free);
        int count = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(),
                                m_context);
        if (count <= 0) return std::nullopt;
        PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
        std::vector<std::pair<size_t, size_t>> groups;
        for (int i = 0; i < count; ++i) groups.emplace_back(vector[2 * i], vector[2 * i + 1]);
        return groups;
    }

private:
    pcre2_code* m_code = nullptr;
    pcre2_match_context* m_context = nullptr;
};

std::string formatted(double value, int fractionDigits) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, fractionDigits);
    std::string text(buffer, result.ptr);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

}  // namespace

HostFacts HostFacts::current() {
    HostFacts facts;
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.activeProcessorCount = online > 0 ? online : 1;
    facts.physicalMemory = virtualization::physicalMemory();
    facts.minimumAllowedCPUCount = 1;
    // Every vCPU is a host thread; the layer runs no more of them than this host has.
    facts.maximumAllowedCPUCount = facts.activeProcessorCount;
    facts.minimumAllowedMemorySize = virtualization::minimumAllowedMemorySize;
    facts.maximumAllowedMemorySize = virtualization::maximumAllowedMemorySize();
    facts.freeSpace = [](const std::filesystem::path& path) { return volumeSpace(path); };
    return facts;
}

MachineLimits MachineLimits::make(const BaseImage& base, uint64_t usedBytes, bool terminalOnly, const HostFacts& host) {
    const BaseManifest& manifest = base.manifest;
    GuestOS guest = manifest.guest.value_or(GuestOS::macOS);
    MachineLimits limits;
    limits.hostCPUCount = host.activeProcessorCount;
    limits.hostMemoryGB = int64_t(host.physicalMemory / uint64_t(gib));
    limits.folder = base.folder;
    limits.guestDiskGB = manifest.diskSize ? *manifest.diskSize / gigabyte : 137;

    int64_t cpuMinimum = terminalOnly ? 1 : manifest.minimumCPUCount.value_or(2);
    limits.cpu.lower = std::max(cpuMinimum, host.minimumAllowedCPUCount);
    limits.cpu.upper = std::max(std::min(limits.hostCPUCount, host.maximumAllowedCPUCount), limits.cpu.lower);

    limits.memoryInWholeGB = guest == GuestOS::windows;
    int64_t step = limits.memoryInWholeGB ? gib : 256 * mib;
    uint64_t memoryMinimum = terminalOnly ? uint64_t(512 * mib) : manifest.minimumMemorySize.value_or(uint64_t(4 * gib));
    uint64_t lowerBytes = std::max(memoryMinimum, host.minimumAllowedMemorySize);
    limits.memoryMB.lower = roundUp(int64_t(lowerBytes), step) / mib;
    uint64_t spare = host.physicalMemory > uint64_t(4 * gib) ? host.physicalMemory - uint64_t(4 * gib) : 0;
    int64_t upperMB = int64_t(std::min(spare, host.maximumAllowedMemorySize) / uint64_t(mib)) / 1024 * 1024;
    limits.memoryMB.upper = std::max(upperMB, limits.memoryMB.lower);

    int64_t floor = guest == GuestOS::macOS ? 40 : 20;
    int64_t used = int64_t((usedBytes + uint64_t(gigabyte) - 1) / uint64_t(gigabyte)) + 1;
    int64_t need = std::max(floor, used);
    limits.diskGB = {std::min(need, limits.guestDiskGB), std::max(need, limits.guestDiskGB)};
    return limits;
}

int64_t MachineLimits::roundMemoryMB(int64_t value, int64_t lower, int64_t upper, bool wholeGB) {
    int64_t raised = std::max(value, lower);
    int64_t step = wholeGB ? 1024 : 256;
    int64_t rounded = roundHalfAway(double(std::min(upper, raised)) / double(step)) * step;
    return std::min(std::max(rounded, lower), upper);
}

std::vector<int64_t> MachineLimits::memoryChoices(int64_t lower, int64_t upper, bool wholeGB) {
    std::vector<int64_t> choices;
    for (int64_t value = lower; value <= upper;) {
        choices.push_back(value);
        if (value < 2048) value += wholeGB ? 1024 : 256;
        else value = value / 1024 * 1024 + 1024;
    }
    if (choices.empty() || choices.back() != upper) choices.push_back(upper);
    return choices;
}

std::string byteCountText(int64_t memoryMB) {
    if (memoryMB == 0) return "Zero MB";
    if (memoryMB < 1024 && memoryMB > -1024) return formatted(double(memoryMB), 1) + " MB";
    return formatted(double(memoryMB) / 1024.0, 2) + " GB";
}

std::optional<int64_t> parseMemoryMB(std::string_view typed, int64_t largestGB) {
    static const Pattern separator("(\\d)[,.'\\x{2019}\\s\\x{00A0}\\x{202F}](\\d{3})(?!\\d)");
    static const Pattern number("(\\d+(?:[.,]\\d+)?)\\s*([A-Za-z]?)");
    std::string text(typed);
    // Each pass drops the separator of the first match. Text well before that match is unchanged and
    // held no match, so the next search starts a few characters back instead of at the beginning.
    size_t from = 0;
    while (auto groups = separator.match(text, from)) {
        size_t separatorStart = (*groups)[1].second;
        size_t separatorEnd = (*groups)[2].first;
        text.erase(separatorStart, separatorEnd - separatorStart);
        from = (*groups)[0].first > 8 ? (*groups)[0].first - 8 : 0;
    }
    auto groups = number.match(text);
    if (!groups) return std::nullopt;
    std::string digits = text.substr((*groups)[1].first, (*groups)[1].second - (*groups)[1].first);
    std::replace(digits.begin(), digits.end(), ',', '.');
    double value = 0;
    auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for a double is as large as a size gets; the cap below takes it.
    if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == digits.data() + digits.size())
        value = std::numeric_limits<double>::infinity();
    else if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size())
        return std::nullopt;
    std::string unit;
    if (groups->size() > 2) unit = text.substr((*groups)[2].first, (*groups)[2].second - (*groups)[2].first);
    for (char& c : unit) c = char(std::tolower(static_cast<unsigned char>(c)));
    bool mebibytes = unit == "m" || (unit.empty() && value > double(largestGB));
    if (!mebibytes) value *= 1024;
    value = std::min(value, 100000000.0);
    return roundHalfAway(value);
}

}  // namespace brisel
