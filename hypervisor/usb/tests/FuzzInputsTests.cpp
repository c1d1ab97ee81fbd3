// Replays every saved fuzz input (seeds and minimised findings) through its target.
#include "hypervisor/usb/Fuzzing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(FuzzInputs, ReplayWithoutFaults) {
    const fs::path folder = fs::path(KORVANE_USB_SOURCE_DIR) / "fuzz" / "inputs";
    size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        if (name.rfind("hid-control-", 0) == 0)
            fuzzHIDControl(bytes);
        else if (name.rfind("device-requests-", 0) == 0)
            fuzzDeviceRequests(bytes);
        else if (name.rfind("audio-device-", 0) == 0)
            fuzzAudioDevice(bytes);
        else
            ADD_FAILURE() << "an input without a target prefix";
        ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "the inputs folder is empty";
}

}  // namespace
}  // namespace korvane
