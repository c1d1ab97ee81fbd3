#include "platform/launchagents/AgentService.h"
#include "platform/launchagents/tests/FakeSystemctl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace launchagents {
namespace {

namespace fs = std::filesystem;

class AgentServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brisel-agents-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
        fake = std::make_unique<testing::FakeSystemctl>(folder / "bin");
        service.unitFolder = folder / "units";
        service.systemctl = fake->program();
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
    std::unique_ptr<testing::FakeSystemctl> fake;
    AgentService service{"com.dravik.Brisel.Containers", {"/opt/Brisel 1/BriselMachine", "--containers", "--service", "100%$HOME\"\\"}};
};

TEST_F(AgentServiceTest, AServiceManagerIsThereWhenItsPrivateSocketIs) {
    service.runtimeFolder = folder / "runtime";
    EXPECT_FALSE(service.hasServiceManager());
    fs::create_directories(folder / "runtime" / "systemd");
    std::ofstream(folder / "runtime" / "systemd" / "private") << "a file, not a socket";
    EXPECT_FALSE(service.hasServiceManager());
    fs::remove(folder / "runtime" / "systemd" / "private");
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (folder / "runtime" / "systemd" / "private").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(service.hasServiceManager());
    ::close(listener);
}

TEST_F(AgentServiceTest, TheUnitRestartsOnFailureAndQuotesItsCommand) {
    const std::string text = service.unitText();
    EXPECT_NE(text.find("ExecStart=\"/opt/Brisel 1/BriselMachine\" \"--containers\" \"--service\" \"100%%$$HOME\\\"\\\\\"\n"),
              std::string::npos)
        << text;
    for (const char* line : {"Restart=on-failure\n", "KillMode=mixed\n", "TimeoutStopSec=60\n", "WantedBy=default.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    AgentService bad("x", {"/bin/engine", "line\nbreak"});
    EXPECT_THROW(bad.unitText(), Failure);
}

TEST_F(AgentServiceTest, RegisterStatusKickstartUnregister) {
    EXPECT_EQ(service.status(), Status::notFound);
    service.registerService();
    EXPECT_TRUE(fs::exists(service.unitFile()));
    EXPECT_EQ(service.status(), Status::enabled);
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"daemon-reload", "enable --now com.dravik.Brisel.Containers.service",
                                                       "is-enabled com.dravik.Brisel.Containers.service"}));
    service.kickstart();
    EXPECT_EQ(fake->calls().back(), "restart com.dravik.Brisel.Containers.service");
    fake->failRestarts();
    try {
        service.kickstart();
        ADD_FAILURE();
    } catch (const Failure& failure) {
        EXPECT_STREQ(failure.what(), "systemctl restart exited with 5");
    }
    service.unregister();
    EXPECT_FALSE(fs::exists(service.unitFile()));
    EXPECT_EQ(service.status(), Status::notFound);

    // A masked unit: the service manager's own words.
    fake->refuse("Failed to enable unit: Unit file com.dravik.Brisel.Containers.service is masked.");
    try {
        service.registerService();
        ADD_FAILURE();
    } catch (const Failure& failure) {
        EXPECT_STREQ(failure.what(), "Failed to enable unit: Unit file com.dravik.Brisel.Containers.service is masked.");
    }
    EXPECT_EQ(service.status(), Status::notRegistered);
}

}  // namespace
}  // namespace launchagents
