#include <gtest/gtest.h>

#include "machine/devices/HostPasteboard.h"
#include "machine/devices/MacClipboard.h"
#include "machine/devices/tests/FakeClipboardAgent.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Message = GuestClipboard::Message;
using Op = Message::Op;

class MacClipboardTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    fs::path root = fs::path("/tmp") / ("bclip-" + std::to_string(getpid()));
    std::shared_ptr<virtualization::SocketDevice> device;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<MacClipboard> clipboard;
    std::unique_ptr<FakeAgent> agent;

    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(root / "runtime");
        fs::permissions(root, fs::perms::owner_all);
        device = virtualization::SocketDevice::make(root / "runtime");
        clipboard = MacClipboard::make(UUID::random(), true, device, pasteboard, root / "Transfers");
        clipboard->listen();
    }
    void TearDown() override {
        clipboard->stop();
        agent.reset();
        dispatch::settle();
        fs::remove_all(root);
    }
    void connectAgent() {
        agent = std::make_unique<FakeAgent>(virtualization::SocketDevice::hostPortPath(root / "runtime", MacClipboard::port));
        ASSERT_TRUE(agent->connected);
        for (int i = 0; i < 500 && !clipboard->connection(); ++i) {
            dispatch::settle();
            usleep(2000);
        }
        ASSERT_TRUE(clipboard->connection());
    }
};

TEST_F(MacClipboardTest, TheHostClipboardGoesWhenKeyAndTheGuestsComesBackWhenNot) {
    int copies = 0;
    clipboard->onGuestCopy = [&] { ++copies; };
    connectAgent();
    pasteboard->setText("host text");
    clipboard->setClipboardOn(true);
    clipboard->checkPasteboard(true);
    auto sent = agent->next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, Message::clipboard({textItem("host text")}));

    clipboard->checkPasteboard(false);
    auto request = agent->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->op, Op::request);
    agent->say(Message::clipboard({textItem("guest text")}));
    for (int i = 0; i < 500 && copies == 0; ++i) {
        dispatch::settle();
        usleep(2000);
    }
    EXPECT_EQ(pasteboard->text(), "guest text");
    EXPECT_EQ(copies, 1);
    // What came from the guest is not sent back.
    clipboard->checkPasteboard(true);
    EXPECT_TRUE(agent->quiet());

    // Sharing off: nothing either way.
    clipboard->setClipboardOn(false);
    clipboard->checkPasteboard(false);
    pasteboard->setText("later");
    clipboard->checkPasteboard(true);
    EXPECT_TRUE(agent->quiet());
}

TEST_F(MacClipboardTest, AConcealedItemIsWithdrawnWhenTheWindowStopsBeingKey) {
    connectAgent();
    auto item = textItem("password");
    item[concealedPasteboardType()] = {};
    pasteboard->setItems({item});
    clipboard->setClipboardOn(true);
    clipboard->checkPasteboard(true);
    auto offered = agent->next();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->items.size(), 1u);
    clipboard->checkPasteboard(false);
    auto withdrawn = agent->next();
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(*withdrawn, Message::clipboard({}));
    auto request = agent->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->op, Op::request);
}

TEST_F(MacClipboardTest, FilesOnTheHostClipboardWaitInTheTransfersFolder) {
    connectAgent();
    fs::create_directories(root / "docs");
    { std::ofstream(root / "docs" / "a.txt") << "a"; }
    fs::create_symlink("/etc/passwd", root / "docs" / "link");
    pasteboard->setFiles({(root / "docs").string()});
    clipboard->setClipboardOn(true);
    clipboard->checkPasteboard(true);
    auto files = agent->next();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->op, Op::files);
    EXPECT_EQ(files->names, std::vector<std::string>{"docs"});
    fs::path staged = root / "Transfers" / files->folder->string() / "docs";
    EXPECT_EQ(contents(staged / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged / "link"))) << "links stay on the host";
}

TEST_F(MacClipboardTest, FilesCopiedInTheGuestArriveOnTheHostClipboard) {
    clipboard->setClipboardOn(true);
    connectAgent();
    UUID folder = UUID::random();
    agent->say(Message::folderEntry(folder, "docs"));
    agent->say(Message::fileData(folder, "docs/a.txt", 0, {'h', 'e'}));
    agent->say(Message::fileData(folder, "docs/a.txt", 2, {'y'}));
    agent->say(Message::fileData(folder, "b.txt", 0, {}));
    // Past what one copy may hold: never written.
    agent->say(Message::fileData(folder, "sparse.bin", MacClipboard::largestCopy, {'x'}));
    agent->say(Message::files(folder, {"docs", "b.txt", "sparse.bin"}));
    for (int i = 0; i < 500 && pasteboard->filePaths().size() < 2; ++i) {
        dispatch::settle();
        usleep(2000);
    }
    auto paths = pasteboard->filePaths();
    ASSERT_EQ(paths.size(), 2u) << "only what arrived is put on the clipboard";
    EXPECT_EQ(contents(fs::path(paths[0]) / "a.txt"), "hey");
    EXPECT_EQ(fs::file_size(paths[1]), 0u);
    // Received outside the folder the guest shares.
    EXPECT_EQ(fs::path(paths[0]).string().find((root / "Transfers").string() + "/"), std::string::npos);
}

TEST_F(MacClipboardTest, ADropIsStagedAnsweredAndCleanedUp) {
    connectAgent();
    fs::create_directories(root / "a" / "one");
    fs::create_directories(root / "b");
    { std::ofstream(root / "a" / "one" / "x.txt") << "1"; }
    { std::ofstream(root / "b" / "x.txt") << "2"; }
    std::vector<double> fractions;
    std::optional<std::optional<std::string>> outcome;
    clipboard->drop({(root / "a" / "one" / "x.txt").string(), (root / "b" / "x.txt").string()},
                    [&](double fraction) { fractions.push_back(fraction); },
                    [&](std::optional<std::string> failure) { outcome = failure; });
    auto drop = agent->next();
    ASSERT_TRUE(drop);
    ASSERT_EQ(drop->op, Op::drop);
    EXPECT_EQ(drop->names, (std::vector<std::string>{"x.txt", "x 2.txt"}));
    fs::path staged = root / "Transfers" / drop->folder->string();
    EXPECT_EQ(contents(staged / "x 2.txt"), "2");
    EXPECT_EQ(clipboard->dropsInFlight(), 1u);

    agent->say(Message::progress(*drop->folder, 0.5));
    agent->say(Message::done(*drop->folder, std::nullopt));
    for (int i = 0; i < 500 && !outcome; ++i) {
        dispatch::settle();
        usleep(2000);
    }
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(fractions, std::vector<double>{0.5});
    EXPECT_FALSE(fs::exists(staged));
}

TEST_F(MacClipboardTest, ADropEndsWhenTheGuestGoesAway) {
    connectAgent();
    { std::ofstream(root / "f.txt") << "f"; }
    std::optional<std::optional<std::string>> outcome;
    clipboard->drop({(root / "f.txt").string()}, nullptr, [&](std::optional<std::string> failure) { outcome = failure; });
    ASSERT_TRUE(agent->next());
    agent.reset();
    for (int i = 0; i < 500 && !outcome; ++i) {
        dispatch::settle();
        usleep(2000);
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::string(MacClipboard::goneText));
    EXPECT_FALSE(clipboard->connection());
}

TEST_F(MacClipboardTest, ADragIsCheckedFetchedAndTimesOut) {
    connectAgent();
    std::vector<std::optional<DragOutOffer>> offers;
    clipboard->dragCheck([&](std::optional<DragOutOffer> offer) { offers.push_back(std::move(offer)); });
    auto check = agent->next();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->op, Op::dragCheck);
    UUID folder = UUID::random();
    agent->say(Message::dragOffer(folder, {"pic.png"}, {false}, 4));
    for (int i = 0; i < 500 && offers.empty(); ++i) {
        dispatch::settle();
        usleep(2000);
    }
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0], (DragOutOffer{folder.string(), 4, {{"pic.png", false}}}));

    fs::path destination = root / "dropped";
    std::vector<double> fractions;
    std::optional<std::optional<std::string>> outcome;
    clipboard->fetchDrag(*offers[0], destination, [&](double f) { fractions.push_back(f); },
                         [&](std::optional<std::string> failure) { outcome = failure; });
    auto fetch = agent->next();
    ASSERT_TRUE(fetch);
    EXPECT_EQ(*fetch, Message::dragFetch(folder));
    agent->say(Message::fileData(folder, "pic.png", 0, {1, 2}));
    agent->say(Message::fileData(folder, "pic.png", 2, {3, 4}));
    agent->say(Message::files(folder, {"pic.png"}));
    for (int i = 0; i < 500 && !outcome; ++i) {
        dispatch::settle();
        usleep(2000);
    }
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(fs::file_size(destination / "pic.png"), 4u);
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));
    EXPECT_FALSE(clipboard->draggedFolder());

    // Nothing dragged: the guest's empty offer is none.
    clipboard->dragCheck([&](std::optional<DragOutOffer> offer) { offers.push_back(std::move(offer)); });
    ASSERT_TRUE(agent->next());
    agent->say(Message::dragOffer(UUID::random(), {}, {}, 0));
    for (int i = 0; i < 500 && offers.size() < 2; ++i) {
        dispatch::settle();
        usleep(2000);
    }
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_FALSE(offers[1]);
    offers.pop_back();

    // No answer within 3 seconds: none.
    clipboard->dragCheck([&](std::optional<DragOutOffer> offer) { offers.push_back(std::move(offer)); });
    clock->advance(3s);
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_FALSE(offers[1]);

    // A cancelled fetch completes at once and tells the guest.
    clipboard->fetchDrag(*offers[0], destination, nullptr, [&](std::optional<std::string> failure) { outcome = failure; });
    ASSERT_TRUE(agent->next());  // the earlier check and this fetch
    ASSERT_TRUE(agent->next());
    clipboard->cancelDrag();
    EXPECT_EQ(*outcome, std::string(MacClipboard::cancelledText));
    auto cancel = agent->next();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(*cancel, Message::cancel(folder));
}

// The user's other processes share a named pasteboard: what one copies reaches the guest, and what
// the guest copies reaches them.
TEST_F(MacClipboardTest, WorksThroughANamedPasteboard) {
    clipboard->stop();
    auto named = std::make_shared<pasteboard::NamedPasteboard>("machine", (root / "pasteboards").string());
    pasteboard::NamedPasteboard otherProcess("machine", (root / "pasteboards").string());
    clipboard = MacClipboard::make(UUID::random(), true, device, named, root / "Transfers");
    clipboard->listen();
    connectAgent();
    otherProcess.setText("copied elsewhere");
    clipboard->setClipboardOn(true);
    clipboard->checkPasteboard(true);
    auto sent = agent->next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, Message::clipboard({textItem("copied elsewhere")}));
    clipboard->checkPasteboard(false);
    ASSERT_TRUE(agent->next());  // the request
    agent->say(Message::clipboard({textItem("from the guest")}));
    for (int i = 0; i < 500 && otherProcess.text() != "from the guest"; ++i) {
        dispatch::settle();
        usleep(2000);
    }
    EXPECT_EQ(otherProcess.text(), "from the guest");
}

TEST_F(MacClipboardTest, StoppingRemovesTheTemporaryFolders) {
    clipboard->setClipboardOn(true);
    connectAgent();
    UUID folder = UUID::random();
    agent->say(Message::fileData(folder, "a.txt", 0, {'a'}));
    agent->say(Message::files(folder, {"a.txt"}));
    for (int i = 0; i < 500 && pasteboard->filePaths().empty(); ++i) {
        dispatch::settle();
        usleep(2000);
    }
    ASSERT_FALSE(pasteboard->filePaths().empty());
    clipboard->stop();
    dispatch::settle();
    EXPECT_FALSE(fs::exists(root / "Transfers"));
    EXPECT_FALSE(fs::exists(root / "Transfers-received"));
}

}  // namespace
}  // namespace brisel
