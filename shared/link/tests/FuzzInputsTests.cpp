#include "shared/link/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

TEST(FuzzInputs, LinkDecoders) {
    testing::replayFuzzInputs(BRISEL_LINK_FUZZ_INPUTS, {
        {"MessageText", fuzzMessageText},
        {"Point", fuzzPoint},
        {"MachineReport", fuzzMachineReport},
        {"ToolRequest", fuzzToolRequest},
        {"ToolReply", fuzzToolReply},
        {"LinkNotification", fuzzLinkNotification},
    });
}

}  // namespace
}  // namespace brisel
