#include <string_view>

#include "foundation/tests/FuzzReplay.h"
#include "machine/windows/SignInPortLine.h"
#include "machine/windows/WindowsSession.h"
#include "machine/windows/WindowsToolsLine.h"

namespace brisel {
namespace {

std::string_view text(std::span<const uint8_t> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

TEST(WindowsFuzzInputs, ReplayWithoutCrashing) {
    testing::replayFuzzInputs(BRISEL_WINDOWS_FUZZ_INPUTS, {
        {"signin", [](std::span<const uint8_t> bytes) { SignInPort::fuzzGuestLine(text(bytes)); }},
        {"tools", [](std::span<const uint8_t> bytes) { WindowsTools::fuzzGuestLine(text(bytes)); }},
        {"endedjobs", [](std::span<const uint8_t> bytes) { WindowsSession::decodeEndedJobs(text(bytes)); }},
    });
}

}  // namespace
}  // namespace brisel
