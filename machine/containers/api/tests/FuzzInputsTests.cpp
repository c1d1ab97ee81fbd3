#include "machine/containers/api/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel::containers {
namespace {

TEST(FuzzInputs, Replay) {
    brisel::testing::replayFuzzInputs(BRISEL_CONTAINERS_API_FUZZ_INPUTS, {{"HTTPRequests", fuzzHTTPRequests}});
}

}  // namespace
}  // namespace brisel::containers
