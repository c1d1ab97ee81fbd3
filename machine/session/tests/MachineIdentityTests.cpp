#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/tests/TestSupport.h"
#include "machine/session/InstallerResources.h"
#include "machine/session/KeptAccount.h"
#include "machine/session/MachineIdentity.h"

namespace brisel {
namespace {

using testing::TemporaryFolder;
using testing::writeWhole;

TEST(MachineIdentity, NullsForWhatIsUnknown) {
    TemporaryFolder folder;
    MachineConfig config;
    config.id = UUID::random();
    config.name = "Dev";
    BaseImage base;
    base.manifest.guest = GuestOS::linux;
    base.manifest.distribution = LinuxDistribution::ubuntu;
    base.manifest.version = "24.04";
    auto record = nlohmann::json::parse(machineIdentityRecord(config, base, folder.path(), std::nullopt, "10.0.0.2", false));
    EXPECT_EQ(record["id"], config.id.string());
    EXPECT_EQ(record["system"], base.displayName());
    EXPECT_TRUE(record["systemBuild"].is_null());
    EXPECT_TRUE(record["hostName"].is_null());
    EXPECT_TRUE(record["internetAddress"].is_null());
    EXPECT_EQ(record["localAddress"], "10.0.0.2");
    EXPECT_TRUE(record["tools"]["version"].is_null());
    EXPECT_EQ(record["tools"]["connected"], false);

    writeWhole(folder / "tools-connected", "2.3\n");
    config.guestVersion = GuestVersion{"Ubuntu 24.04.1 LTS", ""};
    config.guestHostName = "";
    record = nlohmann::json::parse(machineIdentityRecord(config, base, folder.path(), std::nullopt, std::nullopt, true));
    EXPECT_EQ(record["system"], "Ubuntu 24.04.1 LTS");
    EXPECT_TRUE(record["systemBuild"].is_null());
    EXPECT_EQ(record["hostName"], "");
    EXPECT_EQ(record["tools"]["version"], "2.3");
}

TEST(InstallerResources, PerformanceCoresOrEveryProcessor) {
    using InstallerResources::Settings;
    auto settings = [](std::map<std::string, int64_t> numbers, std::map<std::string, std::string> names, int64_t active) {
        Settings s;
        s.activeProcessors = active;
        s.integer = [numbers](const std::string& name) -> std::optional<int64_t> {
            auto it = numbers.find(name);
            return it == numbers.end() ? std::nullopt : std::optional(it->second);
        };
        s.text = [names](const std::string& name) -> std::optional<std::string> {
            auto it = names.find(name);
            return it == names.end() ? std::nullopt : std::optional(it->second);
        };
        return s;
    };
    const struct {
        const char* name;
        Settings settings;
        int64_t cores;
    } cases[] = {
        {"performance and efficiency",
         settings({{"hw.nperflevels", 2}, {"hw.perflevel0.logicalcpu", 8}, {"hw.perflevel1.logicalcpu", 4}},
                  {{"hw.perflevel0.name", "Performance"}, {"hw.perflevel1.name", "Efficiency"}}, 12),
         8},
        {"no levels", settings({}, {}, 6), 6},
        {"unreadable counters", settings({{"hw.nperflevels", 1}}, {}, 6), 6},
        {"more than the process may use", settings({{"hw.nperflevels", 1}, {"hw.perflevel0.logicalcpu", 16}}, {}, 4), 4},
    };
    for (const auto& c : cases) EXPECT_EQ(InstallerResources::performanceCoreCount(c.settings), c.cores) << c.name;
    EXPECT_GE(InstallerResources::performanceCoreCount(), 1);
}

TEST(KeptAccount, UserNameRequiredStatusOptional) {
    EXPECT_EQ(KeptAccount::decode(R"({"userName": "ada"})").status, std::nullopt);
    auto account = KeptAccount::decode(R"({"userName": "ada", "status": "changed", "origin": "made"})");
    EXPECT_EQ(account.userName, "ada");
    EXPECT_EQ(account.status, "changed");
    EXPECT_ANY_THROW(KeptAccount::decode(R"({"status": "changed"})"));
    EXPECT_ANY_THROW(KeptAccount::decode(R"({"userName": 5})"));
    EXPECT_ANY_THROW(KeptAccount::decode("[]"));
    EXPECT_ANY_THROW(KeptAccount::decode("not json"));
}

}  // namespace
}  // namespace brisel
