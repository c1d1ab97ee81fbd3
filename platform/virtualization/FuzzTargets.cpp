#include "platform/virtualization/FuzzTargets.h"

#include "platform/virtualization/MacPlatform.h"
#include "platform/virtualization/MachineIdentifier.h"
#include "platform/virtualization/VirtualMachine.h"

#include <string_view>
#include <vector>

namespace virtualization {

void fuzzStandInFile(std::span<const uint8_t> input) {
    if (input.empty()) return;
    auto file = input.subspan(1);
    switch (input[0] % 4) {
    case 0: {
        // A saved state checked against the fingerprint it claims, so the record's length is reached.
        std::vector<uint8_t> print(32, 0);
        if (file.size() >= 40) print.assign(file.begin() + 8, file.begin() + 40);
        (void)VirtualMachine::savedStateRecord(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()),
                                               print);
        break;
    }
    case 1:
        if (auto identifier = MachineIdentifier::fromDataRepresentation(file)) (void)identifier->dataRepresentation();
        break;
    case 2: (void)isMacMachineIdentifier(file); break;
    case 3: (void)isMacHardwareModel(file); break;
    }
}

}  // namespace virtualization
