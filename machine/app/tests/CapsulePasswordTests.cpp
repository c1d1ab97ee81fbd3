#include "machine/app/CapsulePassword.h"

#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/tests/MainPump.h"
#include "shared/link/ToolMessages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class CapsulePasswordTest : public ::testing::Test {
protected:
    std::optional<std::string> keep(std::function<std::optional<MachineLink::ToolReply>(const MachineLink::ToolRequest&)> answer) {
        std::optional<std::optional<std::string>> result;
        auto send = [this, answer](MachineLink::ToolRequest request) -> dispatch::Task<std::optional<MachineLink::ToolReply>> {
            sent = request;
            auto library = nlohmann::json::parse(std::string(request.library->begin(), request.library->end()));
            passwordFile = library["arguments"]["accountPasswordFile"].get<std::string>();
            std::ifstream file(passwordFile);
            std::getline(file, fileText);
            struct stat info {};
            stat(passwordFile.c_str(), &info);
            fileMode = info.st_mode & 0777;
            co_return answer(request);
        };
        dispatch::spawn(dispatch::main(), keepCapsulePassword("s3cret pass", machine, scratch.path(), [this] { events.push_back("wake"); }, send),
                        [&](dispatch::Result<std::optional<std::string>> done) { result = done.value(); });
        dispatch::testing::pumpMainUntil([&] { return result.has_value(); });
        return result.value_or(std::string("no result"));
    }
    bool scratchIsEmpty() const { return fs::is_empty(scratch.path()); }

    testing::TemporaryFolder scratch;
    UUID machine = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    std::optional<MachineLink::ToolRequest> sent;
    fs::path passwordFile;
    std::string fileText;
    unsigned fileMode = 0;
    std::vector<std::string> events;
};

TEST_F(CapsulePasswordTest, TheRequestNamesAPrivateFileThatIsGoneAfterwards) {
    auto answer = keep([](const MachineLink::ToolRequest& request) {
        MachineLink::ToolReply reply;
        reply.id = request.id;
        reply.ok = true;
        reply.isFinal = true;
        return std::optional(reply);
    });
    EXPECT_EQ(answer, std::nullopt);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->action, "library");
    EXPECT_EQ(sent->commandLine, true);
    EXPECT_EQ(sent->keepsPassword, true);
    EXPECT_FALSE(sent->agent);
    EXPECT_TRUE(sent->machine.empty());
    auto library = nlohmann::json::parse(std::string(sent->library->begin(), sent->library->end()));
    EXPECT_EQ(library["tool"], "brisel_update_vm");
    EXPECT_EQ(library["arguments"]["vm"], machine.string());
    EXPECT_EQ(fileText, "s3cret pass");
    EXPECT_EQ(fileMode, 0600u);
    EXPECT_EQ(passwordFile.parent_path().parent_path(), scratch.path());
    EXPECT_EQ(events, std::vector<std::string>{"wake"});
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(CapsulePasswordTest, NoReplyOrARefusalIsTheCapsulesText) {
    EXPECT_EQ(keep([](const MachineLink::ToolRequest&) { return std::optional<MachineLink::ToolReply>(); }),
              "Brisel didn't answer.");
    EXPECT_TRUE(scratchIsEmpty());
    EXPECT_EQ(keep([](const MachineLink::ToolRequest& request) {
                  MachineLink::ToolReply reply;
                  reply.id = request.id;
                  reply.message = "The password is wrong.";
                  return std::optional(reply);
              }),
              "The password is wrong.");
    EXPECT_EQ(keep([](const MachineLink::ToolRequest& request) {
                  MachineLink::ToolReply reply;
                  reply.id = request.id;
                  return std::optional(reply);
              }),
              "Brisel didn't answer.");
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(CapsulePasswordTest, AFolderThatCantBeMadeIsTheSystemsText) {
    fs::path missing = scratch.path() / "missing";
    std::optional<std::optional<std::string>> result;
    dispatch::spawn(dispatch::main(),
                    keepCapsulePassword("x", machine, missing, {},
                                        [](MachineLink::ToolRequest) -> dispatch::Task<std::optional<MachineLink::ToolReply>> {
                                            co_return std::nullopt;
                                        }),
                    [&](dispatch::Result<std::optional<std::string>> done) { result = done.value(); });
    dispatch::testing::pumpMainUntil([&] { return result.has_value(); });
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, std::generic_category().message(ENOENT));
}

}  // namespace
}  // namespace brisel
