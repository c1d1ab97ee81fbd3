#include "shared/codingagents/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

TEST(FuzzInputs, JSONTree) { testing::replayFuzzInputs(BRISEL_CODINGAGENTS_FUZZ_INPUTS, {{"JSONTree", fuzzJSONTree}}); }

}  // namespace
}  // namespace brisel
