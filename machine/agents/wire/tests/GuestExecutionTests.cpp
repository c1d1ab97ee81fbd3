#include "machine/agents/wire/GuestExecution.h"

#include "foundation/Base64.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel {
namespace {

using nlohmann::json;

const std::string M1 = "Provide an executable command, optional string args, cwd, env, timeoutSeconds, and arch (arm64 or x64).";
const std::string M2 = "Arguments have no NUL, and cwd is a folder: 1 to 4,096 bytes without NUL.";
const std::string M3 =
    "env takes at most 64 variables: names of 1 to 255 bytes without \u201c=\u201d or NUL, and text values of up to "
    "32,768 bytes without NUL.";
const std::string M4 = "timeoutSeconds must be an integer from 1 to 86400.";

std::string failureOf(const json& arguments, const GuestExecutionRequest::Limits& limits) {
    try {
        GuestExecutionRequest request(arguments, limits);
        return "";
    } catch (const VMControlFailure& failure) {
        return failure.message();
    }
}

json manyArgs(size_t count) { return json(std::vector<std::string>(count, "a")); }
json manyEnv(size_t count) {
    json env = json::object();
    for (size_t i = 0; i < count; ++i) env["V" + std::to_string(i)] = "x";
    return env;
}

TEST(GuestExecutionRequest, ChecksArgumentsInOrder) {
    auto small = GuestExecutionRequest::Limits::shortTools();
    const struct { const char* name; json arguments; std::string failure; } cases[] = {
        {"empty", json::object(), M1},
        {"user", {{"command", "ls"}, {"user", 0}}, M1},
        {"stream", {{"command", "ls"}, {"stream", true}}, M1},
        {"empty command", {{"command", ""}}, M1},
        {"4096-byte command", {{"command", std::string(4096, 'c')}}, ""},
        {"4097-byte command", {{"command", std::string(4097, 'c')}}, M1},
        {"arch x86_64", {{"command", "ls"}, {"arch", "x86_64"}}, M1},
        {"arch number", {{"command", "ls"}, {"arch", 64}}, M1},
        {"args not texts", {{"command", "ls"}, {"args", {1}}}, M1},
        {"NUL argument", {{"command", "ls"}, {"args", {std::string("a\0b", 3)}}}, M2},
        {"empty cwd", {{"command", "ls"}, {"cwd", ""}}, M2},
        {"63 args and arch", {{"command", "ls"}, {"args", manyArgs(63)}, {"arch", "arm64"}}, small.problem},
        {"62 args and arch", {{"command", "ls"}, {"args", manyArgs(62)}, {"arch", "arm64"}}, ""},
        {"64 args", {{"command", "ls"}, {"args", manyArgs(64)}}, ""},
        {"long argument", {{"command", "ls"}, {"args", {std::string(8193, 'a')}}}, small.problem},
        {"name with =", {{"command", "ls"}, {"env", {{"A=B", "x"}}}}, M3},
        {"empty name", {{"command", "ls"}, {"env", {{"", "x"}}}}, M3},
        {"number value", {{"command", "ls"}, {"env", {{"A", 1}}}}, M3},
        {"null value", {{"command", "ls"}, {"env", {{"A", nullptr}}}}, M3},
        {"65 variables", {{"command", "ls"}, {"env", manyEnv(65)}}, M3},
        {"timeout true", {{"command", "ls"}, {"timeoutSeconds", true}}, M4},
        {"timeout text", {{"command", "ls"}, {"timeoutSeconds", "30"}}, M4},
        {"timeout 0", {{"command", "ls"}, {"timeoutSeconds", 0}}, M4},
        {"timeout 1.5", {{"command", "ls"}, {"timeoutSeconds", 1.5}}, M4},
        {"timeout 86401", {{"command", "ls"}, {"timeoutSeconds", 86401}}, M4},
        {"whole request too big", {{"command", "ls"}, {"args", json(std::vector<std::string>(5, std::string(8000, 'a')))}},
         small.problem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.arguments, small), c.failure);
    }
}

TEST(GuestExecutionRequest, AssemblesAndEncodes) {
    GuestExecutionRequest request({{"command", "ls"}, {"timeoutSeconds", 86400.0}, {"env", json::object()}},
                                  GuestExecutionRequest::Limits::linux());
    EXPECT_EQ(request.timeoutSeconds, 86400);
    EXPECT_FALSE(request.env);
    EXPECT_FALSE(request.user);
    EXPECT_FALSE(request.stream);
    EXPECT_EQ(GuestExecutionRequest({{"command", "ls"}}, GuestExecutionRequest::Limits::linux()).timeoutSeconds, 30);
    request.user = 501;
    request.stream = true;
    EXPECT_EQ(GuestExecutionRequest::decode(request.encodedJSON()), request);
}

TEST(GuestExecutionRequest, ResolvesArchitecture) {
    GuestExecutionRequest request({{"command", "uname"}, {"args", {"-m"}}, {"arch", "x64"}},
                                  GuestExecutionRequest::Limits::macOS());
    auto mac = request.resolvingArch(true);
    EXPECT_EQ(mac.command, "/usr/bin/arch");
    EXPECT_EQ(mac.args, (std::vector<std::string>{"-x86_64", "uname", "-m"}));
    EXPECT_FALSE(mac.arch);
    EXPECT_THROW(request.resolvingArch(false), VMControlFailure);
    request.arch = "arm64";
    auto linux = request.resolvingArch(false);
    EXPECT_EQ(linux.command, "uname");
    EXPECT_FALSE(linux.arch);
}

std::string resultLine(const json& result, std::string tail = "") {
    return "E621E1F8-C36C-495A-93FC-0C247A3E6E5F " + base64Encode(result.dump()) + tail;
}

TEST(GuestExecutionReply, ReadsOnlyWellFormedBoundedLines) {
    json result = {{"stdout", "hi"}, {"stderr", ""}, {"timedOut", false}, {"cancelled", false},
                   {"truncated", false}, {"user", "root"}, {"exitCode", 0}};
    auto reply = GuestExecutionReply::fromLine(resultLine(result));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result.stdoutText, "hi");
    EXPECT_EQ(reply->result.exitCode, 0);
    EXPECT_EQ(reply->request.string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_TRUE(GuestExecutionReply::fromLine(
        "e621e1f8-c36c-495a-93fc-0c247a3e6e5f " + base64Encode(result.dump())));

    json tooLong = result;
    tooLong["stdout"] = std::string(24577, 'x');
    json missing = result;
    missing.erase("user");
    json wrongType = result;
    wrongType["timedOut"] = 0;
    const struct { const char* name; std::string line; } bad[] = {
        {"stdout 24,577 bytes", resultLine(tooLong)},
        {"trailing space", resultLine(result, " ")},
        {"missing user", resultLine(missing)},
        {"number for a flag", resultLine(wrongType)},
        {"no id", base64Encode(result.dump())},
        {"bad id", "nope " + base64Encode(result.dump())},
        {"unpadded", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F aGk"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(GuestExecutionReply::fromLine(c.line));
    }
}

TEST(GuestExecutionOutput, ReadsPieces) {
    const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    auto piece = GuestExecutionOutput::fromLine(id + " stderr aGk=");
    ASSERT_TRUE(piece);
    EXPECT_TRUE(piece->stderrPiece);
    EXPECT_EQ(piece->bytes, (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_TRUE(GuestExecutionOutput::fromLine(id + " stdout " + base64Encode(std::string(16384, 'x'))));
    for (std::string bad : {id + " stdout ", id + "  stdout aGk=", id + " stdin aGk=", id + " stdout aGk",
                            id + " stdout " + base64Encode(std::string(16385, 'x'))}) {
        SCOPED_TRACE(bad.substr(0, 60));
        EXPECT_FALSE(GuestExecutionOutput::fromLine(bad));
    }
}

TEST(GuestExecutionLines, HostLines) {
    auto job = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    GuestExecutionRequest request;
    request.command = "ls";
    std::string line = execLine(job, request, true);
    EXPECT_TRUE(line.starts_with("exec-admin E621E1F8-C36C-495A-93FC-0C247A3E6E5F "));
    EXPECT_EQ(execCancelLine(job), "exec-cancel E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

}  // namespace
}  // namespace brisel
