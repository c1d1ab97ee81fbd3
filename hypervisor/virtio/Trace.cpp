#include "hypervisor/virtio/Trace.h"

#include <cstdlib>
#include <string>

namespace korvane {

bool traceListNames(std::string_view list, std::string_view category) {
    while (true) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (!item.empty() && item == category) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

bool traceCategoryOn(std::string_view category) {
    static const std::string list = [] {
        const char* value = std::getenv("KORVANE_TRACE");
        return std::string(value ? value : "");
    }();
    return traceListNames(list, category);
}

}  // namespace korvane
