// The tablet filter in a mouse stack of the Windows model: the class driver connects through it,
// the port driver reports packets, and every absolute move leaves as a move over the whole desktop.
#include "guest/windows/tablet/Tablet.h"
#include "platform/windows/MouseStack.h"
#include "platform/windows/WindowsKernel.h"

#include <gtest/gtest.h>

#include <cstring>

using windowsmodel::MouseStack;
using windowsmodel::WindowsKernel;

namespace {

class TabletFilter : public testing::Test {
protected:
    void SetUp() override { WindowsKernel::takeFaults(); }
    // Every test runs with the model's checks on: a sound driver leaves no fault behind.
    void TearDown() override { EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{}); }

    static MOUSE_INPUT_DATA packet(USHORT flags, LONG x, LONG y, USHORT buttonFlags = 0) {
        MOUSE_INPUT_DATA data{};
        data.UnitId = 1;
        data.Flags = flags;
        data.ButtonFlags = buttonFlags;
        data.ButtonData = 0x78;
        data.RawButtons = 5;
        data.LastX = x;
        data.LastY = y;
        data.ExtraInformation = 0xABCD;
        return data;
    }

    MouseStack stack{&TabletDriverEntry};
};

TEST_F(TabletFilter, LoadsAsAMouseFilterWithItsContextAndAParallelDefaultQueue) {
    EXPECT_EQ(stack.loadStatus(), STATUS_SUCCESS);
    EXPECT_EQ(stack.addStatus(), STATUS_SUCCESS);
    const auto& device = stack.filterDevice();
    EXPECT_TRUE(device.filter);
    EXPECT_EQ(device.deviceType, FILE_DEVICE_MOUSE);
    EXPECT_STREQ(device.contextName, "TABLET_CONTEXT");
    EXPECT_EQ(device.contextSize, 16u);
    EXPECT_EQ(device.executionLevel, WdfExecutionLevelInheritFromParent);
    EXPECT_EQ(device.synchronizationScope, WdfSynchronizationScopeInheritFromParent);
    EXPECT_TRUE(device.hasDefaultQueue);
    EXPECT_EQ(device.dispatchType, WdfIoQueueDispatchParallel);
    EXPECT_EQ(device.powerManaged, WdfUseDefault);
    EXPECT_EQ(device.presentedLimit, 0u);
}

TEST_F(TabletFilter, TheConnectGoesDownWithTheFilterInPlaceOfTheClassDriver) {
    ASSERT_EQ(stack.connectClassDriver(), STATUS_SUCCESS);
    ASSERT_EQ(stack.portRequests().size(), 1u);
    const auto& request = stack.portRequests()[0];
    EXPECT_EQ(request.code, IOCTL_INTERNAL_MOUSE_CONNECT);
    CONNECT_DATA connect;
    ASSERT_EQ(request.input.size(), sizeof connect);
    std::memcpy(&connect, request.input.data(), sizeof connect);
    EXPECT_NE(connect.ClassDeviceObject, stack.classDeviceObject());
    EXPECT_EQ(connect.ClassService, reinterpret_cast<PVOID>(&TabletServiceCallback));
}

TEST_F(TabletFilter, AbsoluteMovesAddressTheWholeDesktopAndNothingElseChanges) {
    ASSERT_EQ(stack.connectClassDriver(), STATUS_SUCCESS);
    struct Case {
        USHORT in, out;
    };
    const Case cases[] = {{0x1, 0x3}, {0x0, 0x0}, {0x3, 0x3}, {0x2, 0x2}, {0x5, 0x7}, {0x4, 0x4}};
    std::vector<MOUSE_INPUT_DATA> packets;
    for (size_t i = 0; i < std::size(cases); ++i)
        packets.push_back(packet(cases[i].in, LONG(100 * i), LONG(65535 - i), USHORT(i)));
    const auto sent = packets;
    EXPECT_EQ(stack.report(packets), ULONG(packets.size())) << "the class driver sets the consumed count";

    ASSERT_EQ(stack.delivered().size(), 1u);
    const auto& delivery = stack.delivered()[0];
    EXPECT_EQ(delivery.deviceObject, stack.classDeviceObject());
    EXPECT_EQ(delivery.start, packets.data()) << "the buffer is passed on whole";
    EXPECT_EQ(delivery.end, packets.data() + packets.size());
    EXPECT_EQ(delivery.level, DISPATCH_LEVEL);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        MOUSE_INPUT_DATA expected = sent[i];
        expected.Flags = cases[i].out;
        EXPECT_EQ(std::memcmp(&delivery.packets[i], &expected, sizeof expected), 0);
    }
}

TEST_F(TabletFilter, ASecondConnectIsASharingViolationAndChangesNothing) {
    ASSERT_EQ(stack.connectClassDriver(), STATUS_SUCCESS);
    EXPECT_EQ(stack.connectClassDriver(), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(stack.portRequests().size(), 1u) << "the port driver saw one connect";
    std::vector<MOUSE_INPUT_DATA> packets{packet(0x1, 5, 6)};
    stack.report(packets);
    ASSERT_EQ(stack.delivered().size(), 1u);
    EXPECT_EQ(stack.delivered()[0].packets[0].Flags, 0x3);
}

TEST_F(TabletFilter, DisconnectIsRefusedAndTheConnectionStays) {
    ASSERT_EQ(stack.connectClassDriver(), STATUS_SUCCESS);
    EXPECT_EQ(stack.internalRequest(IOCTL_INTERNAL_MOUSE_DISCONNECT, {}), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(stack.portRequests().size(), 1u);
    std::vector<MOUSE_INPUT_DATA> packets{packet(0x1, 1, 2)};
    EXPECT_EQ(stack.report(packets), 1u);
    EXPECT_EQ(stack.delivered().size(), 1u);
}

TEST_F(TabletFilter, OtherRequestsReachThePortDriverUnchanged) {
    const std::vector<uint8_t> input{1, 2, 3, 4, 5};
    EXPECT_EQ(stack.internalRequest(0xF0003, input), STATUS_SUCCESS);
    ASSERT_EQ(stack.portRequests().size(), 1u);
    EXPECT_EQ(stack.portRequests()[0].code, 0xF0003u);
    EXPECT_EQ(stack.portRequests()[0].input, input);
}

TEST_F(TabletFilter, ARequestTheTargetWontTakeEndsWithTheFrameworksStatus) {
    stack.refuseSends(true);
    EXPECT_EQ(stack.internalRequest(0xF0003, {9}), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(stack.portRequests().empty());
}

TEST_F(TabletFilter, AShortConnectRecordFailsAndLeavesTheStackUnhooked) {
    EXPECT_EQ(stack.internalRequest(IOCTL_INTERNAL_MOUSE_CONNECT, std::vector<uint8_t>(8)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(stack.portRequests().empty());
    EXPECT_EQ(stack.connectClassDriver(), STATUS_SUCCESS) << "a proper connect still hooks the stack";
}

}  // namespace
