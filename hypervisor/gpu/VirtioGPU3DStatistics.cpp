// The 3D side's statistics line: what it showed and how evenly, how busy the renderer thread was,
// what waits, and which commands were frequent or slow, since the previous line.
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU3D.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace korvane {

namespace {

double milliseconds(uint64_t nanoseconds) { return double(nanoseconds) / 1e6; }

uint64_t uptime() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

template <class... Values> std::string format(const char* pattern, Values... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace

void VirtioGPU3D::noteShown() {
    const uint64_t now = uptime();
    if (m_lastShown != 0) {
        const uint64_t gap = now - m_lastShown;
        m_shownAfter[size_t(std::min<uint64_t>(gap / 1'000'000, 100))] += 1;
        m_longestWait = std::max(m_longestWait, gap);
    }
    m_lastShown = now;
}

std::string VirtioGPU3D::frameTimesText() {
    std::string text;
    if (m_drawTimes.count >= 1) {
        text = format(", drawn in %.2f ms on average, %.2f at most",
                      milliseconds(m_drawTimes.total) / double(m_drawTimes.count), milliseconds(m_drawTimes.longest));
        int64_t m = 0;
        for (int64_t bucket : m_shownAfter) m += bucket;
        if (m > 1) {
            auto reaching = [&](double share) {
                int64_t sum = 0;
                for (size_t i = 0; i < m_shownAfter.size(); ++i) {
                    sum += m_shownAfter[i];
                    if (double(sum) >= double(m) * share) return int(i);
                }
                return 100;
            };
            const int j = reaching(0.5), k = reaching(0.95);
            int64_t n = 0;
            for (size_t i = 0; i < m_shownAfter.size(); ++i)
                if (double(i) >= double(j) * 1.5) n += m_shownAfter[i];
            text += format("; frames every %d ms, %d for 95 in 100, %.1f at most, %d of %d half as long again", j, k,
                           milliseconds(m_longestWait), int(n), int(m));
        }
    }
    m_drawTimes = {};
    std::fill(m_shownAfter.begin(), m_shownAfter.end(), 0);
    m_longestWait = 0;
    return text;
}

std::string VirtioGPU3D::waitingText(const Waiting& waiting, uint64_t now) {
    const std::string kind = waiting.ring ? "ring " + std::to_string(*waiting.ring) + " fence" : "fence";
    return format("ctx %u %s %" PRIu64 "%s, %.0f ms", waiting.context, kind.c_str(), waiting.fence,
                  waiting.apps ? " (apps)" : "", milliseconds(now - waiting.since));
}

std::string VirtioGPU3D::statisticsLine() {
    const auto now = std::chrono::steady_clock::now();
    const double since = std::max(std::chrono::duration<double>(now - m_countedSince).count(), 0.001);
    std::vector<std::pair<uint32_t, Count>> byType(m_counts.begin(), m_counts.end());
    std::string commands;
    for (const auto& [type, count] : byType)
        commands += (commands.empty() ? "" : " ") + format("%04x:%d", type, int(count.count));
    std::vector<std::pair<uint32_t, Count>> bySpent = byType;
    std::stable_sort(bySpent.begin(), bySpent.end(),
                     [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
    std::string slowest;
    for (size_t i = 0; i < bySpent.size() && i < 3; ++i)
        slowest += (i ? ", " : "") + format("%04x %.2f ms (%.2f at most)", bySpent[i].first,
                                            milliseconds(bySpent[i].second.total) / double(bySpent[i].second.count),
                                            milliseconds(bySpent[i].second.longest));
    const std::string commandText = m_counts.empty() ? "no commands" : "slowest " + slowest + "; commands " + commands;
    std::string frameText;
    {
        std::lock_guard guard(m_screenLock);
        frameText = frameTimesText();
    }
    const uint64_t busy = m_renderer->busyTime();
    const double busyShare = milliseconds(busy - m_busySince) / (since * 10);
    m_busySince = busy;
    const std::string fenceText =
        m_fenceLatency.count > 0
            ? format("%d fences in %.2f ms on average, %.2f at most", int(m_fenceLatency.count),
                     double(m_fenceLatency.total) / double(m_fenceLatency.count) / 1e6,
                     double(m_fenceLatency.longest) / 1e6)
            : "no fences";
    std::string waitingList;
    const uint64_t hostNow = m_host.now();
    for (size_t i = 0; i < m_waiting.size() && i < 4; ++i)
        waitingList += (i ? "; " : "") + waitingText(m_waiting[i], hostNow);
    if (!waitingList.empty()) waitingList = " (" + waitingList + ")";
    const std::string line = format("gpu 3d: %.1f frames/s over %.0f s%s; renderer's thread busy %.1f%%; %d waiting%s, "
                                    "%d mapped; %s; %s",
                                    double(m_frames) / since, since, frameText.c_str(), busyShare,
                                    int(m_waiting.size()), waitingList.c_str(), int(m_mappings.size()),
                                    fenceText.c_str(), commandText.c_str());
    m_counts.clear();
    m_fenceLatency = {};
    m_frames = 0;
    m_countedSince = now;
    return line;
}

}  // namespace korvane
