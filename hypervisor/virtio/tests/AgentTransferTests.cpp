#include "hypervisor/virtio/AgentTransfer.h"

#include "platform/dispatch/VirtualClock.h"
#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using Failure = AgentTransfer::Failure;
using Kind = AgentTransfer::Failure::Kind;

std::string b64(std::string_view text) { return brisel::base64Encode(text); }

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/korvane-transfer-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(m_path); }
    fs::path operator/(const std::string& name) const { return m_path / name; }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

void spit(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The transfer with a fake channel: lines sent are collected, replies are handed in on its queue,
// and the watchdog runs in virtual time.
struct Harness {
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
    std::mutex mutex;
    std::vector<std::string> sent;
    std::shared_ptr<AgentTransfer> transfer = AgentTransfer::create([this](const std::string& line) {
        std::lock_guard guard(mutex);
        sent.push_back(line);
    });
    std::vector<std::pair<int64_t, int64_t>> progress;
    std::map<int, std::optional<Failure>> puts;
    std::map<int, std::pair<std::vector<std::string>, std::optional<Failure>>> gets;

    void settle() { transfer->queue().sync([] {}); }
    std::vector<std::string> take() {
        settle();
        std::lock_guard guard(mutex);
        return std::exchange(sent, {});
    }
    void reply(const std::string& line) {
        transfer->queue().sync([&] { transfer->handleReply(line); });
    }
    void advance(int seconds) {
        clock->advance(std::chrono::seconds(seconds));
        settle();
    }
    std::shared_ptr<AgentTransfer::Handle> put(int tag, std::vector<std::string> items,
                                               AgentTransfer::Purpose purpose = AgentTransfer::Purpose::clipboard) {
        return transfer->put(
            std::move(items), purpose, [this](int64_t d, int64_t t) { progress.push_back({d, t}); },
            [this, tag](std::optional<Failure> f) { puts[tag] = f; });
    }
    std::shared_ptr<AgentTransfer::Handle> get(int tag, const std::string& offer, const fs::path& folder, int64_t total) {
        return transfer->get(
            offer, folder.string(), [this](int64_t d, int64_t t) { progress.push_back({d, t}); }, total,
            [this, tag](std::vector<std::string> top, std::optional<Failure> f) { gets[tag] = {top, f}; });
    }
};

TEST(AgentTransfer, PutWalksFoldersAndSkipsLinks) {
    TempFolder t;
    fs::create_directories(t / "dir/sub");
    spit(t / "dir/a.txt", "abc");
    spit(t / "dir/sub/.hidden", "");
    fs::create_symlink("a.txt", t / "dir/link");
    fs::create_symlink("dir", t / "toplink");
    Harness h;
    h.put(1, {(t / "dir").string(), (t / "toplink").string()});
    EXPECT_EQ(h.take(), std::vector<std::string>{"put-begin 1 clipboard 1 3"});
    std::vector<std::string> announced;
    std::string data;
    for (int guard = 0; guard < 20; ++guard) {
        h.reply("ok");
        auto lines = h.take();
        ASSERT_EQ(lines.size(), 1u);
        std::string line = lines[0];
        if (line == "put-end 1") break;
        std::string verb = line.substr(0, line.find(' '));
        std::string field = line.substr(verb.size() + 1, line.find(' ', verb.size() + 1) - verb.size() - 1);
        if (verb == "put-data") {
            auto bytes = brisel::base64Decode(field);
            data.append(bytes.begin(), bytes.end());
            continue;
        }
        auto path = AgentTransfer::decodePath(field);
        ASSERT_TRUE(path) << line;
        announced.push_back(verb + " " + *path);
    }
    std::set<std::string> set(announced.begin(), announced.end());
    EXPECT_EQ(set, (std::set<std::string>{"put-dir dir", "put-file dir/a.txt", "put-dir dir/sub", "put-file dir/sub/.hidden"}));
    EXPECT_EQ(announced.front(), "put-dir dir") << "a folder comes before its contents";
    auto position = [&](const std::string& s) { return std::find(announced.begin(), announced.end(), s) - announced.begin(); };
    EXPECT_LT(position("put-dir dir/sub"), position("put-file dir/sub/.hidden"));
    EXPECT_EQ(data, "abc") << "an empty file sends no data line";
    EXPECT_FALSE(h.puts.count(1));
    h.reply("ok");
    ASSERT_TRUE(h.puts.count(1));
    EXPECT_EQ(h.puts[1], std::nullopt);
    EXPECT_EQ(h.progress.back(), (std::pair<int64_t, int64_t>{3, 3}));
}

TEST(AgentTransfer, PutRefusalsCancelsAndVanishedFiles) {
    TempFolder t;
    spit(t / "one", "12345");
    spit(t / "two", "1234567");
    Harness h;
    h.put(1, {(t / "one").string()}, AgentTransfer::Purpose::drop);
    EXPECT_EQ(h.take(), std::vector<std::string>{"put-begin 1 drop 1 5"});
    h.reply("no ");
    ASSERT_TRUE(h.puts[1]);
    EXPECT_EQ(h.puts[1]->description(), "Windows refused the files: ");

    auto handle = h.put(2, {(t / "one").string()});
    h.take();
    handle->cancel();
    h.reply("ok");
    EXPECT_EQ(h.take(), std::vector<std::string>{"put-cancel 2"});
    h.reply("ok");
    EXPECT_EQ(h.puts[2], (Failure{Kind::cancelled, {}}));

    // A file that vanished after the walk: no line for it, the total drops.
    h.put(3, {(t / "one").string(), (t / "two").string()});
    EXPECT_EQ(h.take(), std::vector<std::string>{"put-begin 3 clipboard 2 12"});
    fs::remove(t / "one");
    h.reply("ok");
    auto lines = h.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("put-file " + b64("two") + " 7 ", 0), 0u) << lines[0];
    h.reply("ok");
    h.take();
    EXPECT_EQ(h.progress.back(), (std::pair<int64_t, int64_t>{7, 7}));

    // A cancel after "put-end" changes nothing.
    h.reply("ok");
    auto end = h.take();
    EXPECT_EQ(end, std::vector<std::string>{"put-end 3"});
}

TEST(AgentTransfer, OperationsQueueAndCancelWhileWaiting) {
    Harness h;
    h.put(1, {});
    auto second = h.put(2, {});
    h.put(3, {});
    EXPECT_EQ(h.take(), std::vector<std::string>{"put-begin 1 clipboard 0 0"});
    second->cancel();
    h.settle();
    EXPECT_EQ(h.puts[2], (Failure{Kind::cancelled, {}}));
    EXPECT_TRUE(h.take().empty()) << "a waiting cancel sends nothing";
    h.reply("ok");
    h.reply("ok");
    EXPECT_EQ(h.puts[1], std::nullopt);
    EXPECT_EQ(h.take(), (std::vector<std::string>{"put-end 1", "put-begin 3 clipboard 0 0"}));
}

TEST(AgentTransfer, WatchdogFailsSilentGuests) {
    Harness h;
    h.put(1, {});
    h.put(2, {});
    h.take();
    h.advance(20);
    h.reply("ok");  // an answer re-arms: put-end waits 120 s
    EXPECT_EQ(h.take(), std::vector<std::string>{"put-end 1"});
    h.advance(10);  // the put-begin watchdog sees the answer
    EXPECT_FALSE(h.puts.count(1));
    h.advance(109);
    EXPECT_FALSE(h.puts.count(1));
    h.advance(1);
    EXPECT_EQ(h.puts[1], (Failure{Kind::timedOut, {}}));
    EXPECT_EQ(h.puts[1]->description(), "Brisel Tools stopped answering");
    EXPECT_EQ(h.take(), std::vector<std::string>{"put-begin 2 clipboard 0 0"}) << "the next one starts";
    h.advance(30);
    EXPECT_EQ(h.puts[2], (Failure{Kind::timedOut, {}}));
}

TEST(AgentTransfer, GetReceivesFilesAndFolders) {
    TempFolder t;
    Harness h;
    h.get(1, "T1", t.path(), 8);
    EXPECT_EQ(h.take(), std::vector<std::string>{"get-begin T1"});
    h.reply("get-dir " + b64("docs"));
    h.reply("get-file " + b64("docs/.hidden") + " 3");
    h.reply("get-data " + b64("abc"));
    h.reply("get-file " + b64("top.txt") + " 5 1600000000");
    h.reply("get-data " + b64("hel"));
    h.reply("get-data " + b64("lo"));
    h.reply("ok");  // a get ignores it
    EXPECT_EQ(h.take(), std::vector<std::string>(6, "get-next"));
    h.reply("get-end T1");
    ASSERT_TRUE(h.gets.count(1));
    EXPECT_EQ(h.gets[1].second, std::nullopt);
    EXPECT_EQ(h.gets[1].first, (std::vector<std::string>{(t / "docs").string(), (t / "top.txt").string()}));
    EXPECT_EQ(slurp(t / "docs/.hidden"), "abc");
    EXPECT_EQ(slurp(t / "top.txt"), "hello");
    struct stat st {};
    ::stat((t / "top.txt").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(h.progress.back(), (std::pair<int64_t, int64_t>{8, 8}));
}

TEST(AgentTransfer, GetRefusesUnusablePaths) {
    const struct { const char* name; std::string field; } cases[] = {
        {"absolute", b64("/etc/passwd")}, {"trailing slash", b64("a/")}, {"double slash", b64("a//b")},
        {"dot", b64("./a")},              {"dot dot", b64("a/../../b")},  {"empty", b64("")},
        {"not base64", "%%%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder t;
        Harness h;
        h.get(1, "X", t.path(), 10);
        h.take();
        h.reply("get-file " + c.field + " 3");
        EXPECT_EQ(h.take(), std::vector<std::string>{"get-cancel"});
        h.reply("get-end X");
        EXPECT_EQ(h.gets[1].second, (Failure{Kind::badPath, c.field}));
        EXPECT_TRUE(fs::is_empty(t.path()));
    }
}

TEST(AgentTransfer, GetFailures) {
    const struct { const char* name; std::vector<std::string> lines; Failure failure; std::vector<std::string> sent; } cases[] = {
        {"data before any file", {"get-data " + b64("x"), "get-end X"}, {Kind::file, "a damaged chunk"}, {"get-cancel"}},
        {"damaged data", {"get-file " + b64("f") + " 1", "get-data ***", "get-end X"}, {Kind::file, "a damaged chunk"},
         {"get-next", "get-cancel"}},
        {"more than announced", {"get-file " + b64("f") + " 1", "get-data " + b64("123"), "get-data " + b64("45678"), "get-end X"},
         {Kind::file, "Windows sent more than the files it announced"}, {"get-next", "get-next", "get-cancel"}},
        {"gone", {"get-none"}, {Kind::gone, {}}, {}},
        {"guest failure", {"get-fail disk on fire"}, {Kind::file, "disk on fire"}, {}},
        {"other offer", {"get-end Y"}, {Kind::file, "the copy was interrupted"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder t;
        Harness h;
        h.get(1, "X", t.path(), 4);
        h.take();
        for (const auto& line : c.lines) h.reply(line);
        EXPECT_EQ(h.take(), c.sent);
        ASSERT_TRUE(h.gets.count(1));
        EXPECT_EQ(h.gets[1].second, c.failure);
        if (fs::exists(t / "f")) {
            EXPECT_LE(fs::file_size(t / "f"), 4u) << "never past the announced size";
        }
    }
    EXPECT_EQ((Failure{Kind::gone, {}}).description(), "the files are no longer on Windows' clipboard");
    EXPECT_EQ((Failure{Kind::badPath, "x"}).description(), "a file had an unusable name: x");
}

TEST(AgentTransfer, GetCancelsAtTheNextLine) {
    TempFolder t;
    Harness h;
    auto handle = h.get(1, "X", t.path(), 10);
    h.take();
    handle->cancel();
    h.reply("get-end X");  // before the host could say get-cancel: success
    EXPECT_EQ(h.gets[1].second, std::nullopt);

    auto second = h.get(2, "Y", t.path(), 10);
    h.take();
    second->cancel();
    h.reply("get-file " + b64("f") + " 3");
    EXPECT_EQ(h.take(), std::vector<std::string>{"get-cancel"});
    h.reply("get-end Y");
    EXPECT_EQ(h.gets[2].second, (Failure{Kind::cancelled, {}}));
}

TEST(AgentTransfer, ConnectionLossFailsEverything) {
    Harness h;
    h.put(1, {});
    h.put(2, {});
    h.take();
    h.transfer->connectionLost();
    h.settle();
    EXPECT_EQ(h.puts[1], (Failure{Kind::disconnected, {}}));
    EXPECT_EQ(h.puts[2], (Failure{Kind::disconnected, {}}));
    h.reply("ok");
    EXPECT_TRUE(h.take().empty());
}

TEST(AgentTransfer, ParsesFileOffers) {
    const struct { const char* line; bool ok; const char* offer; int64_t count, bytes; } cases[] = {
        {"files A1 2 300", true, "A1", 2, 300},   {"files  A1   2  300 ", true, "A1", 2, 300},
        {"files A1 2", false, "", 0, 0},           {"files A1 2 3 4", false, "", 0, 0},
        {"files A1 two 3", false, "", 0, 0},       {"file A1 2 3", false, "", 0, 0},
        {"files A1 2 3x", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        auto offer = AgentTransfer::parseFilesLine(c.line);
        ASSERT_EQ(offer.has_value(), c.ok) << c.line;
        if (!offer) continue;
        EXPECT_EQ(offer->offer, c.offer);
        EXPECT_EQ(offer->count, c.count);
        EXPECT_EQ(offer->bytes, c.bytes);
    }
}

}  // namespace
}  // namespace korvane
