// Container logs: the record file, its tail and reads, the logs answer's pieces, and docker logs.
#include "machine/containers/engine/ContainerLog.h"
#include "machine/containers/engine/LogStream.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/engine/tests/EngineHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::run;
using testing::ScratchFolder;

std::vector<std::string> texts(const std::vector<ContainerLog::Record>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(std::to_string(record.stream) + ":" + record.data);
    return out;
}

TEST(ContainerLog, AppendsLinesAndReadsCompleteRecords) {
    ScratchFolder scratch("log");
    ContainerLog log(scratch.path / "Logs" / "c.log");
    log.append("a\nb", 1);
    log.append("", 2);  // nothing written
    log.append("err\n", 2);
    EXPECT_EQ(log.size(), 3 * ContainerLog::headerSize + 7);
    std::vector<ContainerLog::Record> seen;
    auto [end, stopped] = log.read(0, 5, [&](const auto& records) {
        seen.insert(seen.end(), records.begin(), records.end());
        return true;
    });
    EXPECT_FALSE(stopped);
    EXPECT_EQ(end, *log.size());
    EXPECT_EQ(texts(seen), (std::vector<std::string>{"1:a\n", "1:b", "2:err\n"}));
    EXPECT_EQ(seen[0].time, seen[1].time);  // one append, one time

    // A file cut inside a record gives the records before the cut; the rest is read once it is there.
    std::string whole = readFileContents(log.file());
    fs::path cut = scratch.path / "cut.log";
    writeFileAtomically(cut, whole.substr(0, whole.size() - 2));
    ContainerLog partial(cut);
    seen.clear();
    auto collect = [&](const auto& records) {
        seen.insert(seen.end(), records.begin(), records.end());
        return true;
    };
    auto [cutEnd, cutStopped] = partial.read(0, 1 << 20, collect);
    EXPECT_EQ(texts(seen), (std::vector<std::string>{"1:a\n", "1:b"}));
    writeFileAtomically(cut, whole);
    seen.clear();
    EXPECT_EQ(partial.read(cutEnd, 1 << 20, collect).first, whole.size());
    EXPECT_EQ(texts(seen), (std::vector<std::string>{"2:err\n"}));
    EXPECT_EQ(partial.read(whole.size(), 1 << 20, collect).first, whole.size());

    // A handler that says stop ends the read.
    int batches = 0;
    auto stoppedRead = log.read(0, 13, [&](const auto&) { return ++batches < 1; });
    EXPECT_TRUE(stoppedRead.second);
    EXPECT_EQ(batches, 1);

    const struct {
        int64_t count;
        std::vector<std::string> records;
    } tails[] = {{0, {}}, {2, {"1:b", "2:err\n"}}, {5, {"1:a\n", "1:b", "2:err\n"}}, {-1, {}}};
    for (const auto& c : tails) {
        auto [records, offset] = log.tail(c.count);
        EXPECT_EQ(texts(records), c.records) << c.count;
        EXPECT_EQ(offset, *log.size());
    }
    log.remove();
    EXPECT_FALSE(fs::exists(log.file()));
}

TEST(LogStream, TailLinesAndTimestamps) {
    auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767)) + std::chrono::milliseconds(500);
    std::vector<ContainerLog::Record> records = {{1, time, "x\n"}, {1, time, "a\nb\nc\n"}, {2, time, "last"}};
    EXPECT_EQ(texts(LogStream::tailLines(records, 2)), (std::vector<std::string>{"1:c\n", "2:last\n"}));
    EXPECT_EQ(texts(LogStream::tailLines(records, 0)), (std::vector<std::string>{}));
    EXPECT_EQ(LogStream::tailLines(records, -1).size(), 3u);
    EXPECT_EQ(LogStream::logTimestamp(time), "2025-03-04T05:06:07.500000000Z");
    EXPECT_EQ(LogStream::logTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1741064767))),
              "2025-03-04T05:06:07.000000000Z");
}

TEST(ContainerLogs, ThroughTheDockerClient) {
    if (run("command -v docker").status != 0) GTEST_SKIP() << "the docker client isn't installed (scripts/setup)";
    ScratchFolder scratch("logs");
    fs::path root = scratch.path / "root";
    fs::create_directories(root);
    // One image, so that a container can be made.
    nlohmann::json image = {{"Id", "sha256:" + std::string(64, 'a')}, {"RepoTags", {"web:1"}}, {"Architecture", "amd64"},
                            {"Os", "linux"}, {"Document", {{"config", {{"Cmd", {"sh"}}}}}}, {"Layers", nlohmann::json::array()}};
    writeFileAtomically(root / "images.json", nlohmann::json::array({image}).dump());
    std::string id;
    {
        EngineProcess engine(root, scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        auto created = run(engine.docker("create --name app web:1"));
        ASSERT_EQ(created.status, 0) << created.output;
        id = created.output.substr(created.output.size() - 65, 64);
        EXPECT_EQ(run(engine.docker("logs app")).output, "");  // never ran: an empty log
    }
    // What an earlier run wrote, as the engine keeps it.
    {
        ContainerLog log(root / "Logs" / (id + ".log"));
        log.append("one\ntwo\n", 1);
        log.append("warn\n", 2);
        log.append("three\n", 1);
    }
    EngineProcess engine(root, scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    const struct {
        const char* arguments;
        const char* output;
    } cases[] = {
        {"logs app", "one\ntwo\nwarn\nthree\n"},
        {"logs --tail 2 app", "warn\nthree\n"},
        {"logs --tail 0 app", ""},
        {"logs --tail all app", "one\ntwo\nwarn\nthree\n"},
        {"logs -f app", "one\ntwo\nwarn\nthree\n"},  // not running: the log, then the end
        {"logs --since 2100-01-01T00:00:00Z app", ""},
        {"logs --until 2000-01-01T00:00:00Z app", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(run(engine.docker(c.arguments)).output, c.output) << c.arguments;
    // The error output comes on its own stream.
    EXPECT_EQ(run("(" + engine.docker("logs app") + " 2>/dev/null)").output, "one\ntwo\nthree\n");
    EXPECT_EQ(run("(" + engine.docker("logs app") + " >/dev/null)").output, "warn\n");
    auto stamped = run(engine.docker("logs -t --tail 1 app")).output;
    EXPECT_EQ(stamped.size(), 31u + 6u) << stamped;
    EXPECT_TRUE(stamped.ends_with("Z three\n")) << stamped;
    auto bad = run("curl -s --unix-socket " + engine.socket().string() + " 'http://engine/containers/app/logs?stdout=1&since=soon'");
    EXPECT_EQ(bad.output, "{\"message\":\"invalid value for \\\"since\\\": soon\"}\n");
    // Removal takes the log with it.
    EXPECT_EQ(run(engine.docker("rm app")).status, 0);
    EXPECT_FALSE(fs::exists(root / "Logs" / (id + ".log")));
}

}  // namespace
}  // namespace brisel::containers
