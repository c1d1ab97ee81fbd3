#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/PropertyList.h"
#include "machine/devices/GuestClipboard.h"

namespace brisel {
namespace {

using GuestClipboard::Message;

std::vector<uint8_t> plist(PropertyList::Dictionary entries, PropertyList::Format format = PropertyList::Format::binary) {
    return PropertyList(std::move(entries)).encode(format);
}

TEST(GuestClipboardMessage, EveryCaseRoundTrips) {
    UUID folder = UUID::random();
    const Message messages[] = {
        Message::clipboard({{{"public.utf8-plain-text", {'h', 'i'}}, {"public.png", {0, 1, 2}}}, {}}),
        Message::files(folder, {"a.txt", "b"}),
        Message::folderEntry(folder, "a/b"),
        Message::fileData(folder, "a/b/c.bin", 1 << 20, {9, 8, 7}),
        Message::drop(folder, {"x"}),
        Message::progress(folder, 0.25),
        Message::done(folder, std::nullopt),
        Message::done(folder, "The disk is full."),
        Message::cancel(folder),
        Message::dragOffer(folder, {"a", "b"}, {true, false}, 1234),
        Message::dragFetch(folder),
        Message::simple(Message::Op::request),
        Message::simple(Message::Op::dragCheck),
        Message::simple(Message::Op::dragEnd),
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(GuestClipboard::opName(message.op));
        auto bytes = GuestClipboard::encode(message);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
        auto decoded = GuestClipboard::decode(*bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, message);
    }
}

TEST(GuestClipboardMessage, ReadsXMLAndDropsUnsafeNamesOfFiles) {
    std::string folder = UUID::random().string();
    auto decoded = GuestClipboard::decode(plist(
        {{"op", "files"}, {"folder", folder}, {"names", PropertyList::Array{"ok", "", ".", "..", "a/b", std::string(256, 'x'), std::string(255, 'y')}}},
        PropertyList::Format::xml));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->names, (std::vector<std::string>{"ok", std::string(255, 'y')}));
}

TEST(GuestClipboardMessage, RejectsWhatIsNotAMessage) {
    std::string folder = UUID::random().string();
    const struct {
        const char* name;
        PropertyList::Dictionary entries;
    } cases[] = {
        {"unknown op", {{"op", "paste"}}},
        {"op not text", {{"op", 3}}},
        {"folder not a UUID", {{"op", "cancel"}, {"folder", "../etc"}}},
        {"folder missing", {{"op", "drag-fetch"}}},
        {"negative offset", {{"op", "file-data"}, {"folder", folder}, {"path", "a"}, {"offset", -1}, {"data", PropertyList::Data{}}}},
        {"offset as real", {{"op", "file-data"}, {"folder", folder}, {"path", "a"}, {"offset", 1.5}, {"data", PropertyList::Data{}}}},
        {"path escapes", {{"op", "folder"}, {"folder", folder}, {"path", "a/../../b"}}},
        {"absolute path", {{"op", "folder"}, {"folder", folder}, {"path", "/etc"}}},
        {"empty component", {{"op", "folder"}, {"folder", folder}, {"path", "a//b"}}},
        {"long component", {{"op", "folder"}, {"folder", folder}, {"path", std::string(256, 'c')}}},
        {"long path", {{"op", "folder"}, {"folder", folder}, {"path", std::string(4097, 'c')}}},
        {"unsafe drag name", {{"op", "drag-offer"}, {"folder", folder}, {"names", PropertyList::Array{".."}},
                              {"folders", PropertyList::Array{false}}, {"bytes", 1}}},
        {"folders of another length", {{"op", "drag-offer"}, {"folder", folder}, {"names", PropertyList::Array{"a"}},
                                       {"folders", PropertyList::Array{false, true}}, {"bytes", 1}}},
        {"negative bytes", {{"op", "drag-offer"}, {"folder", folder}, {"names", PropertyList::Array{"a"}},
                            {"folders", PropertyList::Array{false}}, {"bytes", -5}}},
        {"fraction as text", {{"op", "progress"}, {"folder", folder}, {"fraction", "half"}}},
        {"problem not text", {{"op", "done"}, {"folder", folder}, {"problem", 4}}},
        {"clipboard data not data", {{"op", "clipboard"}, {"items", PropertyList::Array{PropertyList::Dictionary{{"public.text", "x"}}}}}},
        {"names not texts", {{"op", "drop"}, {"folder", folder}, {"names", PropertyList::Array{1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(GuestClipboard::decode(plist(c.entries)));
    }
    const uint8_t junk[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2};
    EXPECT_FALSE(GuestClipboard::decode(junk));
    EXPECT_FALSE(GuestClipboard::decode(PropertyList(PropertyList::Array{"op"}).encode()));
}

TEST(GuestClipboardFrames, ReaderSkipsBadFramesAndStopsAtOversizedOnes) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UUID folder = UUID::random();
    const uint8_t bad[] = {0, 0, 0, 3, 'x', 'y', 'z'};
    ASSERT_EQ(::write(pair[0], bad, sizeof bad), ssize_t(sizeof bad));
    ASSERT_TRUE(GuestClipboard::write(Message::cancel(folder), pair[0]));
    const uint8_t huge[] = {0x04, 0x00, 0x00, 0x01};  // 64 MiB + 1
    ASSERT_EQ(::write(pair[0], huge, sizeof huge), 4);
    auto first = GuestClipboard::read(pair[1]);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Message::cancel(folder));
    EXPECT_FALSE(GuestClipboard::read(pair[1]));
    ::close(pair[0]);
    EXPECT_FALSE(GuestClipboard::read(pair[1]));
    ::close(pair[1]);
}

TEST(GuestClipboardFrames, AMessageTooLargeIsNotSentButAnswersTrue) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<uint8_t> big(GuestClipboard::maximumFrame + 1);
    EXPECT_TRUE(GuestClipboard::write(Message::fileData(UUID::random(), "big", 0, std::move(big)), pair[0]));
    ::close(pair[0]);
    EXPECT_FALSE(GuestClipboard::read(pair[1]));
    ::close(pair[1]);
}

}  // namespace
}  // namespace brisel
