#include "machine/app/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

TEST(FuzzInputs, MachineAppReaders) {
    testing::replayFuzzInputs(BRISEL_MACHINE_APP_FUZZ_INPUTS, {{"DroppedPaths", fuzzDroppedPaths}});
}

}  // namespace
}  // namespace brisel
