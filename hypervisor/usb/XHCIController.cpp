#include "hypervisor/usb/XHCIController.h"

#include "shared/foundation/PropertyList.h"

namespace korvane {

XHCIController::XHCIController()
    : m_configuration(0x1B36, 0x000D, 0x0C0330, 1, {{0, PCIConfiguration::BAR{registersSize, true, false}}}, 1) {}

uint64_t XHCIController::readBAR(int, uint64_t, int) { return 0; }

void XHCIController::writeBAR(int, uint64_t, int, uint64_t) {}

std::vector<uint8_t> XHCIController::saveState() { return brisel::PropertyList().encode(); }

void XHCIController::restoreState(std::span<const uint8_t> data) {
    if (!brisel::PropertyList::decode(data).is(brisel::PropertyList::Kind::dictionary))
        throw brisel::PropertyList::Failure("The saved state of the USB controller isn't a dictionary.");
}

}  // namespace korvane
