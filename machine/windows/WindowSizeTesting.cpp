#include "machine/windows/WindowSizeTesting.h"

#include <csignal>
#include <cstdlib>
#include <charconv>

#include "machine/devices/DeviceLog.h"
#include "platform/dispatch/Queue.h"

namespace brisel {

namespace {

std::string number(double value) {
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace

int WindowSizeTesting::signal() { return SIGRTMIN + 7; }

std::vector<std::pair<double, double>> WindowSizeTesting::parseSizes(std::string_view text) {
    std::vector<std::pair<double, double>> sizes;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(", \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view entry = text.substr(start, end - start);
        start = end + 1;
        size_t cross = entry.find('x');
        if (cross == std::string_view::npos) continue;
        double width = 0, height = 0;
        auto first = std::from_chars(entry.data(), entry.data() + cross, width);
        auto second = std::from_chars(entry.data() + cross + 1, entry.data() + entry.size(), height);
        if (first.ec != std::errc() || first.ptr != entry.data() + cross || second.ec != std::errc() ||
            second.ptr != entry.data() + entry.size() || !(width > 0) || !(height > 0) || width > 100000 || height > 100000)
            continue;
        sizes.emplace_back(width, height);
    }
    return sizes;
}

std::unique_ptr<WindowSizeTesting> WindowSizeTesting::start(Resize resize, Describe describe) {
    const char* sizes = std::getenv("BRISEL_WINDOW_SIZES");
    if (!sizes) return nullptr;
    return start(sizes, std::move(resize), std::move(describe));
}

std::unique_ptr<WindowSizeTesting> WindowSizeTesting::start(std::string_view text, Resize resize, Describe describe) {
    auto sizes = parseSizes(text);
    if (sizes.empty()) {
        deviceLog("Window sizes: BRISEL_WINDOW_SIZES lists no size such as 1280x800");
        return nullptr;
    }
    std::unique_ptr<WindowSizeTesting> driver(new WindowSizeTesting(std::move(sizes), std::move(resize), std::move(describe)));
    dispatch::blockSignalsForSources({signal()});
    driver->m_source.emplace(signal(), dispatch::main());
    driver->m_source->setEventHandler([raw = driver.get()] { raw->step(); });
    driver->m_source->resume();
    deviceLog("Window sizes: send signal " + std::to_string(signal()) + " to step through " +
              std::to_string(driver->m_sizes.size()) + " sizes");
    return driver;
}

WindowSizeTesting::WindowSizeTesting(std::vector<std::pair<double, double>> sizes, Resize resize, Describe describe)
    : m_sizes(std::move(sizes)), m_resize(std::move(resize)), m_describe(std::move(describe)) {}

void WindowSizeTesting::step() {
    auto [width, height] = m_sizes[m_next];
    m_next = (m_next + 1) % m_sizes.size();
    if (m_resize) m_resize(width, height);
    deviceLog("Window sizes: " + number(width) + "x" + number(height) + ": " + (m_describe ? m_describe() : std::string()));
}

}  // namespace brisel
