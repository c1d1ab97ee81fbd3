#include "machine/agents/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

TEST(FuzzInputs, ControlServer) {
    testing::replayFuzzInputs(BRISEL_AGENTS_FUZZ_INPUTS, {
        {"HandleLine", fuzzHandleLine},
        {"ToolArguments", fuzzToolArguments},
        {"ActArguments", fuzzActArguments},
        {"ScreenTree", fuzzScreenTree},
        {"LineReader", fuzzLineReader},
        {"KeyboardText", fuzzKeyboardText},
    });
}

}  // namespace
}  // namespace brisel
