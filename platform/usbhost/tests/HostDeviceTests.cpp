#include "platform/usbhost/HostDevice.h"

#include <gtest/gtest.h>

namespace usbhost {
namespace {

TEST(HostDevices, ListingNeverFailsSilently) {
    // This machine may have no USB buses at all; listing then gives nothing or a clear error.
    try {
        for (const DeviceListing& device : listDevices()) EXPECT_NE(device.address, 0);
    } catch (const HostError& error) {
        EXPECT_NE(std::string(error.what()).find("USB"), std::string::npos);
    }
}

TEST(HostDevices, OpeningAMissingDeviceSaysWhere) {
    try {
        openDevice(255, 255);
        FAIL() << "a device at bus 255 address 255 opened";
    } catch (const HostError& error) {
        std::string text = error.what();
        // Either no such device, or the host's USB access can't start at all here.
        EXPECT_TRUE(text.find("bus 255 address 255") != std::string::npos ||
                    text.find("can't be") != std::string::npos)
            << text;
    }
}

TEST(HostDevices, DescriptorIDs) {
    const std::vector<uint8_t> descriptor{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x27, 0x06, 0x01, 0x00};
    auto ids = descriptorIDs(descriptor);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->first, 0x0627);
    EXPECT_EQ(ids->second, 0x0001);
    EXPECT_FALSE(descriptorIDs(std::span(descriptor).first(11)));
}

}  // namespace
}  // namespace usbhost
