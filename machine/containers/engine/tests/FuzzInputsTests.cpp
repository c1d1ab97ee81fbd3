#include "machine/containers/engine/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel::containers {
namespace {

TEST(FuzzInputs, Replay) {
    brisel::testing::replayFuzzInputs(BRISEL_CONTAINERS_ENGINE_FUZZ_INPUTS,
                                      {{"AgentAnswers", fuzzAgentAnswers},
                                       {"BuildProgress", fuzzBuildProgress},
                                       {"ContainerRecords", fuzzContainerRecords}});
}

}  // namespace
}  // namespace brisel::containers
