#include "machine/containers/images/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel::containers {
namespace {

TEST(FuzzInputs, Replay) {
    brisel::testing::replayFuzzInputs(BRISEL_CONTAINERS_IMAGES_FUZZ_INPUTS,
                                      {{"ImageReference", fuzzImageReference}, {"RegistryAnswers", fuzzRegistryAnswers}});
}

}  // namespace
}  // namespace brisel::containers
