#include "machine/agents/ExecutionSpool.h"
#include "machine/agents/GuestExecutionRequests.h"
#include "machine/agents/tests/AgentsTestSupport.h"
#include "machine/agents/wire/JSONRPC.h"

#include "foundation/Base64.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace brisel {
namespace {

using nlohmann::json;
using testing::Client;
namespace fs = std::filesystem;

// The guest tools' side: reads the exec lines the server sent and answers them.
struct FakeGuestTools {
    std::vector<std::string>& sent;
    GuestExecutionRequests& jobs;

    UUID lastJob() const {
        for (auto line = sent.rbegin(); line != sent.rend(); ++line) {
            if (line->starts_with("exec ") || line->starts_with("exec-admin ")) {
                return *UUID::parse(line->substr(line->find(' ') + 1, 36));
            }
        }
        return UUID();
    }
    json lastRequest() const {
        const std::string& line = sent.back();
        auto bytes = base64Decode(line.substr(line.rfind(' ') + 1));
        return json::parse(bytes.begin(), bytes.end());
    }
    void output(const UUID& job, std::string_view bytes, bool standardError = false) {
        std::string line = job.string() + (standardError ? " stderr " : " stdout ") + base64Encode(bytes);
        jobs.noteJobActivity(*GuestExecutionOutput::fromLine(line), std::nullopt);
    }
    void reply(const UUID& job, json result) {
        json full = {{"stdout", ""}, {"stderr", ""}, {"timedOut", false}, {"cancelled", false},
                     {"truncated", false}, {"user", "agent"}};
        full.update(result);
        auto parsed = GuestExecutionReply::fromLine(job.string() + " " + base64Encode(full.dump()));
        ASSERT_TRUE(parsed);
        jobs.acceptReply(*parsed, std::nullopt);
    }
};

class ExecTools : public testing::ServerFixture {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("agents-spool-" + UUID::random().string().substr(0, 8));
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        ExecutionSpool::setRoot(root / "brisel-exec");
        ServerFixture::SetUp();
        auto start = std::chrono::system_clock::now();
        auto t0 = dispatch::now();
        server->executions().wallClock = [start, t0] { return start + (dispatch::now() - t0); };
        initialize(client);
    }
    void TearDown() override {
        // The server's jobs write their spool on other queues: end it and let them finish before the
        // folder goes, or a late write races the removal.
        server.reset();
        dispatch::settle();
        std::error_code error;
        for (int attempt = 0; attempt < 50 && (fs::remove_all(root, error), error); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            dispatch::settle();
        }
        EXPECT_FALSE(error) << error.message();
    }
    FakeGuestTools guest() { return FakeGuestTools{backend.sent, server->executions()}; }
    json pushed(size_t index = 0) {
        EXPECT_GT(client.pushed.size(), index);
        return client.pushed.size() > index ? json::parse(client.pushed[index]) : json();
    }

    fs::path root;
    Client client;
};

TEST_F(ExecTools, WaitsForTheResultWithinWaitSeconds) {
    EXPECT_TRUE(call(client, "brisel_exec", {{"command", "echo"}, {"args", {"hi"}}}, 5).is_null());
    auto g = guest();
    EXPECT_EQ(g.lastRequest()["stream"], true);
    EXPECT_FALSE(g.lastRequest().contains("user"));
    g.output(g.lastJob(), "hi\n");
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(client.pushed.empty());  // waits without offsets aren't woken by output
    g.reply(g.lastJob(), {{"exitCode", 0}});
    auto answer = pushed();
    EXPECT_EQ(answer["id"], 5);
    auto result = structured(answer);
    EXPECT_EQ(result["state"], "completed");
    EXPECT_EQ(result["stdout"], "hi\n");
    EXPECT_EQ(result["exitCode"], 0);
    EXPECT_FALSE(isError(answer));
}

TEST_F(ExecTools, RunningAnswerWhenTheWaitRunsOutAndTwoJobLimit) {
    call(client, "brisel_exec", {{"command", "sleep"}, {"waitSeconds", 3}}, 1);
    clock->advance(std::chrono::seconds(3));
    auto running = structured(pushed());
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["pollAfterMs"], 500);
    Client other;
    initialize(other);
    auto second = call(other, "brisel_exec", {{"command", "sleep"}, {"waitSeconds", 0}});
    EXPECT_EQ(structured(second)["state"], "running");
    auto third = call(client, "brisel_exec", {{"command", "ls"}, {"waitSeconds", 0}});
    EXPECT_EQ(text(third),
              "Two CLI commands are already running in this VM. Read or cancel a job before starting another.");
    auto g = guest();
    g.reply(g.lastJob(), {{"exitCode", 1}});
    auto fourth = call(client, "brisel_exec", {{"command", "ls"}, {"waitSeconds", 0}});
    EXPECT_FALSE(isError(fourth));
    // The other client's job is not this client's to read.
    std::string otherJob = structured(second)["jobId"];
    EXPECT_TRUE(text(call(client, "brisel_exec_result", {{"jobId", otherJob}})).starts_with("Unknown job"));
    auto failed = call(other, "brisel_exec_result", {{"jobId", otherJob}});
    EXPECT_TRUE(isError(failed));  // exit code 1
}

TEST_F(ExecTools, CancelIsSentOnce) {
    auto started = structured(call(client, "brisel_exec", {{"command", "sleep"}, {"waitSeconds", 0}}));
    std::string job = started["jobId"];
    auto first = structured(call(client, "brisel_exec_result", {{"jobId", job}, {"cancel", true}}));
    EXPECT_EQ(first["state"], "cancelling");
    call(client, "brisel_exec_result", {{"jobId", job}, {"cancel", true}});
    EXPECT_EQ(std::count(backend.sent.begin(), backend.sent.end(), "exec-cancel " + job), 1);
    EXPECT_EQ(text(call(client, "brisel_exec_result", {{"jobId", job}, {"cancel", 1}})),
              "jobId must be a UUID returned by brisel_exec or brisel_exec_admin; cancel must be a boolean.");
}

TEST_F(ExecTools, DeadlineStandsStillWhileThePauseLasts) {
    auto started = structured(call(client, "brisel_exec", {{"command", "sleep"}, {"timeoutSeconds", 60}, {"waitSeconds", 0}}));
    std::string job = started["jobId"];
    clock->advance(std::chrono::seconds(30));
    server->executions().setPaused(true);
    clock->advance(std::chrono::hours(1));
    EXPECT_TRUE(server->executions().isRunning(*UUID::parse(job)));
    server->executions().setPaused(false);
    clock->advance(std::chrono::seconds(39));
    EXPECT_TRUE(server->executions().isRunning(*UUID::parse(job)));
    clock->advance(std::chrono::seconds(1));
    auto read = structured(call(client, "brisel_exec_result", {{"jobId", job}}));
    EXPECT_EQ(read["state"], "failed");
    EXPECT_EQ(read["error"],
              "Brisel Tools did not report the command's result. Cancellation was requested; the execution outcome is "
              "unknown.");
    // A reply after the deadline changes nothing.
    guest().reply(*UUID::parse(job), {{"exitCode", 0}});
    EXPECT_EQ(structured(call(client, "brisel_exec_result", {{"jobId", job}}))["state"], "failed");
}

TEST_F(ExecTools, OffsetReadsKeepCharactersWhole) {
    auto started = structured(call(client, "brisel_exec", {{"command", "printf"}, {"waitSeconds", 0}}));
    UUID job = *UUID::parse(started["jobId"].get<std::string>());
    auto g = guest();
    g.output(job, "a\xE2\x82");  // "a" and the first two bytes of "€"
    auto first = structured(call(client, "brisel_exec_result", {{"jobId", job.string()}, {"stdoutOffset", 0}}));
    EXPECT_EQ(first["stdout"], "a");
    EXPECT_EQ(first["stdoutOffset"], 1);
    // A wait from offset 1 is not woken by an incomplete character, then is by its last byte.
    EXPECT_TRUE(call(client, "brisel_exec_result",
                     {{"jobId", job.string()}, {"stdoutOffset", 1}, {"waitSeconds", 20}}, 9).is_null());
    EXPECT_TRUE(client.pushed.empty());
    g.output(job, "\xAC");
    auto woken = structured(pushed());
    EXPECT_EQ(woken["stdout"], "\u20ac");
    EXPECT_EQ(woken["stdoutOffset"], 4);
}

TEST_F(ExecTools, GuestUsersAndAdministratorConfirmation) {
    call(client, "brisel_exec_admin", {{"command", "id"}, {"waitSeconds", 0}}, 1, VMControlServer::Origin::mac,
         CallerStanding::allowed(501));
    auto g = guest();
    EXPECT_TRUE(backend.sent.back().starts_with("exec-admin "));
    EXPECT_EQ(g.lastRequest()["user"], 501);
    g.reply(g.lastJob(), {{"exitCode", 0}});
    auto read = structured(call(client, "brisel_exec_result", {{"jobId", g.lastJob().string()}}));
    EXPECT_EQ(read["state"], "completed");
    EXPECT_EQ(read["error"], "Brisel Tools did not confirm administrator execution. Check the guest service installation.");
}

TEST_F(ExecTools, OldToolsRefuseLongCommandsAndEnv) {
    backend.streams = false;
    makeServer();
    initialize(client);
    const std::string old = "This VM's Brisel Tools run commands for up to 600 seconds, without env. Brisel updates "
                            "them at the VM's next start, or now with Brisel \u203a Reinstall Brisel Tools.";
    EXPECT_EQ(text(call(client, "brisel_exec", {{"command", "ls"}, {"timeoutSeconds", 601}})), old);
    EXPECT_EQ(text(call(client, "brisel_exec", {{"command", "ls"}, {"env", {{"A", "b"}}}})), old);
    EXPECT_TRUE(backend.sent.empty());
    backend.sendWorks = false;
    EXPECT_EQ(text(call(client, "brisel_exec", {{"command", "ls"}, {"timeoutSeconds", 600}})),
              "Brisel Tools is not connected inside this VM.");
}

TEST_F(ExecTools, SpoolFolderGoesWithTheJob) {
    auto started = structured(call(client, "brisel_exec", {{"command", "cat"}, {"waitSeconds", 0}}));
    UUID job = *UUID::parse(started["jobId"].get<std::string>());
    fs::path folder = ExecutionSpool::root() / job.string();
    EXPECT_FALSE(fs::exists(folder));  // nothing printed yet: no folder
    auto g = guest();
    g.output(job, "err", true);
    EXPECT_TRUE(fs::exists(folder / "stderr"));
    EXPECT_FALSE(fs::exists(folder / "stdout"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    g.reply(job, {{"exitCode", 0}});
    clock->advance(std::chrono::seconds(600));
    EXPECT_TRUE(fs::exists(folder));
    clock->advance(std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(text(call(client, "brisel_exec_result", {{"jobId", job.string()}})).starts_with("Unknown job"));
}

TEST_F(ExecTools, EndedJobsReadAsCancelledFromAnyConnection) {
    auto started = structured(call(client, "brisel_exec", {{"command", "sleep"}, {"waitSeconds", 0}}));
    std::string job = started["jobId"];
    server->executions().endAll("The VM shut down or was turned off, which ended this command.");
    auto notes = server->executions().endedNotes();
    makeServer();
    server->executions().restoreEndedNotes(notes);
    Client later;
    initialize(later);
    auto read = call(later, "brisel_exec_result", {{"jobId", job}});
    EXPECT_TRUE(isError(read));
    EXPECT_EQ(structured(read)["cancelled"], true);
    EXPECT_TRUE(structured(read)["exitCode"].is_null());
}

TEST_F(ExecTools, RunAndWaitForSmallGuestReads) {
    std::optional<std::string> output = "unset";
    dispatch::spawn(dispatch::main(),
                    server->guestCommandOutput({{"command", "locale"}, {"args", json::array()}}, std::chrono::seconds(5), false),
                    [&](dispatch::Result<std::optional<std::string>> result) { output = result.value(); });
    dispatch::settle();
    auto g = guest();
    g.reply(g.lastJob(), {{"exitCode", 0}, {"stdout", "en_US\n"}});
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_EQ(output, "en_US\n");
    EXPECT_TRUE(server->executions().jobs().empty());  // its private job is gone at once

    // A command that outlives its time is asked to stop and gives nothing.
    dispatch::spawn(dispatch::main(), server->guestCommandOutput({{"command", "sleep"}}, std::chrono::seconds(1), false),
                    [&](dispatch::Result<std::optional<std::string>> result) { output = result.value(); });
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(output, std::nullopt);
    EXPECT_TRUE(backend.sent.back().starts_with("exec-cancel "));
}

TEST(ExecutionSpool, NeverWritesThroughALink) {
    fs::path root = fs::temp_directory_path() / ("agents-spool-link-" + UUID::random().string().substr(0, 8));
    fs::create_directories(root / "brisel-exec");
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(root / "brisel-exec", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root / "target");
    ExecutionSpool::setRoot(root / "brisel-exec");
    UUID job = UUID::random();
    fs::create_directory_symlink(root / "target", root / "brisel-exec" / job.string());
    {
        ExecutionSpool spool(job);
        const uint8_t bytes[] = {'x'};
        spool.write(bytes, false);
        EXPECT_TRUE(spool.dropped());
        EXPECT_TRUE(spool.read(0, 0, 10).empty());
    }
    EXPECT_TRUE(fs::is_empty(root / "target"));
    fs::remove_all(root);
}

TEST(ExecutionSpool, SweepRemovesOnlyOldEntriesAndFollowsNoLink) {
    fs::path root = fs::temp_directory_path() / ("agents-sweep-" + UUID::random().string().substr(0, 8));
    fs::create_directories(root / "brisel-exec" / "new");
    fs::permissions(root / "brisel-exec", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root / "keep");
    { std::ofstream(root / "keep" / "file") << "x"; }
    fs::create_directory_symlink(root / "keep", root / "brisel-exec" / "link");
    ExecutionSpool::setRoot(root / "brisel-exec");
    ExecutionSpool::sweepRoot(std::chrono::seconds(90000));
    EXPECT_TRUE(fs::exists(root / "brisel-exec" / "new"));
    ExecutionSpool::sweepRoot(std::chrono::seconds(-1));  // everything counts as old
    EXPECT_FALSE(fs::exists(root / "brisel-exec" / "new"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "brisel-exec" / "link")));
    EXPECT_TRUE(fs::exists(root / "keep" / "file"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace brisel
