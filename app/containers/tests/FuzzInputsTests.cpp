#include "app/containers/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

TEST(FuzzInputs, ContainersClient) {
    testing::replayFuzzInputs(BRISEL_CONTAINERS_FUZZ_INPUTS, {
        {"EngineAnswers", fuzzEngineAnswers},
        {"LogStream", fuzzLogStream},
        {"ImageLink", fuzzImageLink},
        {"HubAnswers", fuzzHubAnswers},
        {"KernelBanner", fuzzKernelBanner},
        {"RegistryClient", fuzzRegistryAnswers},
        {"DockerFiles", fuzzDockerFiles},
    });
}

}  // namespace
}  // namespace brisel
