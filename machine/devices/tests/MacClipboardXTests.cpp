// The clipboard link against the real X clipboard of a private Xvfb server, checked with xclip.
#include <gtest/gtest.h>

#include "machine/devices/MacClipboard.h"
#include "machine/devices/tests/FakeClipboardAgent.h"
#include "platform/pasteboard/tests/PrivateXServer.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using Message = GuestClipboard::Message;
using Op = Message::Op;

class MacClipboardX : public ::testing::Test {
protected:
    static inline std::unique_ptr<pasteboard::testing::PrivateXServer> server;
    static void SetUpTestSuite() { server = std::make_unique<pasteboard::testing::PrivateXServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    fs::path root = fs::path("/tmp") / ("bclipx-" + std::to_string(getpid()));

    void SetUp() override {
        if (!server->isRunning()) GTEST_SKIP() << "needs Xvfb and xclip (scripts/packages)";
        fs::remove_all(root);
        fs::create_directories(root / "runtime");
        fs::permissions(root, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(MacClipboardX, AConcealedCopyIsWithdrawnAndTheGuestsCopyReachesX) {
    auto device = virtualization::SocketDevice::make(root / "runtime");
    auto board = pasteboard::systemPasteboard();
    auto clipboard = MacClipboard::make(UUID::random(), true, device, board, root / "Transfers");
    clipboard->listen();
    FakeAgent agent(virtualization::SocketDevice::hostPortPath(root / "runtime", MacClipboard::port));
    ASSERT_TRUE(agent.connected);
    for (int i = 0; i < 500 && !clipboard->connection(); ++i) {
        dispatch::settle();
        usleep(2000);
    }
    ASSERT_TRUE(clipboard->connection());

    // A password manager's copy: offered while the window is key, withdrawn when it stops being key.
    board->setItems({pasteboard::Item{{std::string(pasteboard::Type::text), {'s', '3'}},
                                      {std::string(pasteboard::Type::concealed), {}}}});
    ASSERT_EQ(pasteboard::testing::runWithEvents({"xclip", "-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"}),
              "secret");
    clipboard->setClipboardOn(true);
    clipboard->checkPasteboard(true);
    auto offered = agent.next();
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->items.size(), 1u);
    EXPECT_TRUE(offered->items[0].count(concealedPasteboardType()));
    clipboard->checkPasteboard(false);
    auto withdrawn = agent.next();
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(*withdrawn, Message::clipboard({}));
    auto request = agent.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->op, Op::request);

    // The guest's answer lands on the X clipboard, where other programs read it.
    agent.say(Message::clipboard({textItem("from the guest")}));
    for (int i = 0; i < 500 && board->text() != "from the guest"; ++i) {
        dispatch::settle();
        usleep(2000);
    }
    EXPECT_EQ(pasteboard::testing::runWithEvents({"xclip", "-o", "-selection", "clipboard"}), "from the guest");
    clipboard->stop();
    dispatch::settle();
}

}  // namespace
}  // namespace brisel
