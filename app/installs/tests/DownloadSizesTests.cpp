#include "app/installs/DownloadSizes.h"

#include "app/installs/LinuxRelease.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "platform/http/Client.h"
#include "platform/http/tests/TestServer.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using http::testing::TestServer;

TEST(WindowsVersion, ReadsVersionAndReleaseFromTheFileName) {
    struct Case {
        std::string name;
        std::string version;
        std::string release;
    } cases[] = {
        {"Win11_24h2_English_Arm64.iso", "11", "24H2"},
        {"Win10_22H2_German_x64.iso", "10", "22H2"},
        {"my copy of Win11_25H2.iso", "11", "25H2"},
        {"26100.1742.250306-1514_ge_release_CLIENTPRO_OEMRET_A64FRE_de-de.iso", "11", "Arm64"},
        // Lower-case "win" is no match, nor a release without its digit after the H.
        {"win11_24h2.iso", "11", "Arm64"},
        {"Win11_24H.iso", "11", "Arm64"},
        // The first place that matches decides.
        {"Win_Win12_23h1_Win11_24H2.iso", "12", "23H1"},
        {"", "11", "Arm64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [version, release] = windowsVersion(c.name);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(release, c.release);
    }
}

TEST(ServerDownload, OnlyUbuntuDesktopImagesOfTheServerRelease) {
    struct Case {
        std::string what;
        std::string build;
        LinuxDistribution distribution;
        std::optional<LinuxEdition> edition;
        bool byUser;
        bool server;
    } cases[] = {
        {"same series", "26.04", LinuxDistribution::ubuntu, LinuxEdition::desktop, false, true},
        {"other point release", "26.04.3", LinuxDistribution::ubuntu, LinuxEdition::desktop, false, true},
        {"no edition", "26.04.1", LinuxDistribution::ubuntu, std::nullopt, false, true},
        {"empty pieces dropped", "26..04", LinuxDistribution::ubuntu, LinuxEdition::desktop, false, true},
        {"older series", "24.04.3", LinuxDistribution::ubuntu, LinuxEdition::desktop, false, false},
        {"one piece only", "26", LinuxDistribution::ubuntu, LinuxEdition::desktop, false, false},
        {"installed by the user", "26.04", LinuxDistribution::ubuntu, LinuxEdition::desktop, true, false},
        {"already terminal", "26.04", LinuxDistribution::ubuntu, LinuxEdition::terminal, false, false},
        {"Fedora", "26.04", LinuxDistribution::fedora, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OSImage image;
        image.guest = GuestOS::linux;
        image.distribution = c.distribution;
        image.build = c.build;
        image.edition = c.edition;
        if (c.byUser) image.isInstalledByUser = true;
        EXPECT_EQ(image.serverDownload(), c.server ? std::optional(Download::ubuntuServer) : std::nullopt);
    }
    OSImage windows;
    windows.guest = GuestOS::windows;
    windows.build = "26.04";
    EXPECT_EQ(windows.serverDownload(), std::nullopt);
}

TEST(ExpectedSize, BuiltInGuessesByDownload) {
    EXPECT_EQ(expectedSize(Download::ubuntuServer, 26), 3'100'000'000);
    EXPECT_EQ(expectedSize(Download::ubuntu2404, 26), 4'200'000'000);
    EXPECT_EQ(expectedSize(Download::fedora43, 26), 1'300'000'000);
    EXPECT_EQ(expectedSize(Download::windows, 26), 4'600'000'000);
    EXPECT_EQ(expectedSize(Download::agentOS, 26), 34'449'248);
    EXPECT_EQ(expectedSize(Download::macOS, 26), 20'000'000'000);
    EXPECT_EQ(expectedSize(Download::macOS, 27), 27'000'000'000);
    // A fixed release knows its own size.
    EXPECT_GT(expectedSize(Download::macOS15, 26), 10'000'000'000);
}

TEST(RemoteSize, OnlyA200WithALengthIsASize) {
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    TestServer server;
    http::Client client;
    server.writeFile("image.iso", testing::pattern(12345));
    auto size = [&](const std::string& path) {
        const std::string url = path.starts_with("https:") ? path : server.url(path);
        auto result = testing::runInVirtualTime(*clock, remoteSize(url, &client));
        EXPECT_TRUE(result && result->succeeded());
        return result && result->succeeded() ? result->value() : std::optional<int64_t>(-1);
    };
    EXPECT_EQ(size("image.iso"), 12345);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_NE(server.requests().back().find(R"("method": "HEAD")"), std::string::npos) << server.requests().back();
    EXPECT_EQ(size("missing.iso"), std::nullopt);
    server.setScript({R"({"status": 206, "headers": {"Content-Length": "100"}})"});
    EXPECT_EQ(size("image.iso"), std::nullopt);
    server.setScript({R"({"status": 200})"});
    EXPECT_EQ(size("image.iso"), std::nullopt) << "a length of 0 is no size";
    server.setScript({R"({"close": true})"});
    EXPECT_EQ(size("image.iso"), std::nullopt);
    EXPECT_EQ(size("https://127.0.0.1:1/none.iso"), std::nullopt);
}

}  // namespace
}  // namespace brisel
