#pragma once
// A test driver for window sizes: when BRISEL_WINDOW_SIZES lists sizes ("1280x800,1024x768", points,
// separated by commas or spaces), each signal `signal` (SIGRTMIN + 7, which nothing else of the
// process watches) resizes the window to the next size, round and round, and logs the size with the
// window's own description of itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/SignalSource.h"

namespace brisel {

class WindowSizeTesting {
public:
    using Resize = std::function<void(double width, double height)>;
    using Describe = std::function<std::string()>;

    static int signal();
    // None when BRISEL_WINDOW_SIZES is unset or lists no size; otherwise the armed driver (the
    // signal is blocked for the process's threads when the caller started none yet).
    static std::unique_ptr<WindowSizeTesting> start(Resize resize, Describe describe);
    static std::unique_ptr<WindowSizeTesting> start(std::string_view sizes, Resize resize, Describe describe);

    // Unreadable entries are skipped.
    static std::vector<std::pair<double, double>> parseSizes(std::string_view text);

    // One step, as the signal does it.
    void step();
    size_t nextIndex() const { return m_next; }

private:
    WindowSizeTesting(std::vector<std::pair<double, double>> sizes, Resize resize, Describe describe);

    std::vector<std::pair<double, double>> m_sizes;
    Resize m_resize;
    Describe m_describe;
    size_t m_next = 0;
    std::optional<dispatch::SignalSource> m_source;
};

}  // namespace brisel
