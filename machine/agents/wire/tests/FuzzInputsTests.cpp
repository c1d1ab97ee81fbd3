#include "machine/agents/wire/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

TEST(FuzzInputs, AgentWire) {
    testing::replayFuzzInputs(BRISEL_AGENTS_WIRE_FUZZ_INPUTS, {
        {"JSONRPCLine", fuzzJSONRPCLine},
        {"GuestExecutionLines", fuzzGuestExecutionLines},
        {"GuestExecutionArguments", fuzzGuestExecutionArguments},
    });
}

}  // namespace
}  // namespace brisel
