// The system pasteboard against the real X clipboard of a private Xvfb server, checked with xclip.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <thread>

#include "platform/pasteboard/Pasteboard.h"
#include "platform/pasteboard/tests/PrivateXServer.h"

namespace pasteboard {
namespace {

using testing::runWithEvents;

class XClipboard : public ::testing::Test {
protected:
    static inline std::unique_ptr<testing::PrivateXServer> server;
    static void SetUpTestSuite() { server = std::make_unique<testing::PrivateXServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        if (!server->isRunning()) GTEST_SKIP() << "needs Xvfb and xclip (scripts/packages)";
    }
};

TEST_F(XClipboard, WhatWeSetXclipReadsWithTheConcealedHint) {
    auto board = systemPasteboard();
    int64_t before = board->changeCount();
    board->setItems({Item{{std::string(Type::text), {'p', 'w', '1'}}, {std::string(Type::concealed), {}}}});
    EXPECT_GT(board->changeCount(), before);
    EXPECT_EQ(runWithEvents({"xclip", "-o", "-selection", "clipboard"}), "pw1");
    EXPECT_EQ(runWithEvents({"xclip", "-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"}), "secret");
    EXPECT_TRUE(board->holdsConcealed());

    board->setFiles({"/tmp/a b.txt"});
    auto list = runWithEvents({"xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"});
    ASSERT_TRUE(list);
    EXPECT_NE(list->find("file:///tmp/a%20b.txt"), std::string::npos);
}

TEST_F(XClipboard, WhatXclipSetsMovesTheCountAndReads) {
    auto board = systemPasteboard();
    int64_t before = board->changeCount();
    char name[] = "/tmp/pasteboard-in-XXXXXX";
    int file = ::mkstemp(name);
    ::write(file, "from xclip", 10);
    ::close(file);
    ASSERT_TRUE(runWithEvents({"xclip", "-i", "-selection", "clipboard", name}));
    ::unlink(name);
    for (int i = 0; i < 2000 && board->changeCount() == before; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(board->changeCount(), before);
    EXPECT_EQ(board->text(), "from xclip");
    EXPECT_FALSE(board->holdsConcealed());
}

}  // namespace
}  // namespace pasteboard
