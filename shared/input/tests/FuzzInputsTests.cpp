#include "shared/input/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

TEST(FuzzInputs, InputReaders) {
    testing::replayFuzzInputs(BRISEL_INPUT_FUZZ_INPUTS, {{"ChordText", fuzzChordText}, {"ShortcutList", fuzzShortcutList}, {"ShortcutSettings", fuzzShortcutSettings}});
}

}  // namespace
}  // namespace brisel
