#include "machine/devices/HostPasteboard.h"

namespace brisel {

const std::string& concealedPasteboardType() {
    static const std::string type(pasteboard::Type::concealed);
    return type;
}

}  // namespace brisel
