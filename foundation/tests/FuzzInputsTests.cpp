#include "foundation/FuzzTargets.h"

#include "foundation/tests/TestSupport.h"

namespace brisel {
namespace {

// Every saved input (seeds and minimised findings) must run through its target without a crash.
void replay(const std::string& target, void (*function)(std::span<const uint8_t>)) {
    const std::filesystem::path folder = std::filesystem::path(BRISEL_FOUNDATION_FUZZ_INPUTS) / target;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = testing::readWhole(entry.path());
        function({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        ++count;
    }
    EXPECT_GT(count, 0u) << "no inputs in " << folder;
}

TEST(FuzzInputs, PropertyList) {
    replay("PropertyList", fuzzPropertyList);
}

TEST(FuzzInputs, JSON) {
    replay("JSON", fuzzJSON);
}

TEST(FuzzInputs, LineFramer) {
    replay("LineFramer", fuzzLineFramer);
}

}
}
