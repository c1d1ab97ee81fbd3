#include "app/installs/LinuxRelease.h"

#include "app/installs/InstallError.h"
#include "app/installs/ReleaseChecksums.h"
#include "app/installs/ReleaseText.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "platform/http/Client.h"
#include "platform/http/tests/TestServer.h"

#include <gtest/gtest.h>

#include <map>

namespace brisel {
namespace {

using http::testing::TestServer;

class LinuxReleaseTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    TestServer server;
    http::Client client;
    std::string host = server.url("").substr(0, server.url("").size() - 1);

    LinuxReleaseTest() {
        ReleaseHosts hosts;
        hosts.ubuntu = hosts.fedora = hosts.centOS = hosts.popOSImages = hosts.popOSBuilds = hosts.kali = hosts.debian =
            hosts.omarchy = host;
        ReleaseHosts::set(hosts);
    }
    ~LinuxReleaseTest() override { ReleaseHosts::set({}); }

    LinuxRelease newest(const LinuxRelease& base) {
        auto result = testing::runInVirtualTime(*clock, base.newestRelease(&client));
        EXPECT_TRUE(result && result->succeeded());
        return result && result->succeeded() ? result->value() : base;
    }

    LinuxRelease release(LinuxDistribution distribution, std::string version, std::string build, std::string image,
                         std::string checksums) {
        return {distribution, std::move(version), std::move(build), host + image, host + checksums, 9'000'000'000};
    }
};

TEST_F(LinuxReleaseTest, UbuntuFindsTheNewestPointReleaseOfItsSeries) {
    const std::string folder = "/ubuntu/releases/24.04/release/";
    const LinuxRelease desktop = LinuxRelease::ubuntu2404();
    const struct {
        const char* name;
        std::string list;
        std::string build;
    } cases[] = {
        {"newer desktop build",
         "aa *ubuntu-24.04.5-desktop-arm64.iso\nbb *ubuntu-24.04.6-desktop-arm64.iso\r\ncc  ubuntu-24.04.7-live-server-arm64.iso\n",
         "24.04.6"},
        {"only the first release of the series", "aa ubuntu-24.04-desktop-arm64.iso\n", "24.04.5"},
        {"three fields do not count", "aa ubuntu-24.04.6-desktop-arm64.iso extra\n", "24.04.5"},
        {"betas and longer series do not count",
         "aa ubuntu-24.04.6-beta-desktop-arm64.iso\nbb ubuntu-24.041-desktop-arm64.iso\n", "24.04.5"},
        {"a tab does not separate", "aa\tubuntu-24.04.6-desktop-arm64.iso\n", "24.04.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.writeFile(folder + "SHA256SUMS", c.list);
        LinuxRelease found = newest(desktop);
        EXPECT_EQ(found.build, c.build);
        if (c.build != desktop.build) {
            EXPECT_EQ(found.version, c.build + " LTS");
            EXPECT_EQ(found.image, host + folder + "ubuntu-" + c.build + "-desktop-arm64.iso");
            EXPECT_EQ(found.checksums, host + folder + "SHA256SUMS");
            EXPECT_EQ(found.edition(), LinuxEdition::desktop);
        } else {
            EXPECT_EQ(found, desktop);
        }
    }
}

TEST_F(LinuxReleaseTest, UbuntuServerMovesFromAPointFolderToTheSeriesFolder) {
    server.writeFile("/ubuntu/releases/26.04/release/SHA256SUMS", "aa *ubuntu-26.04.2-live-server-arm64.iso\n");
    LinuxRelease found = newest(LinuxRelease::ubuntuServer());
    EXPECT_EQ(found.build, "26.04.2");
    EXPECT_EQ(found.image, host + "/ubuntu/releases/26.04/release/ubuntu-26.04.2-live-server-arm64.iso");
    EXPECT_EQ(found.edition(), LinuxEdition::terminal);
}

TEST_F(LinuxReleaseTest, LookupsThatFindNothingGiveTheBase) {
    // Nothing is served: every lookup answers 404.
    const LinuxRelease bases[] = {
        LinuxRelease::ubuntu2404(),
        LinuxRelease::fedora43(),
        release(LinuxDistribution::kali, "2026.2", "2026.2", "/kali-2026.2/kali-linux-2026.2-installer-arm64.iso",
                "/kali-2026.2/SHA256SUMS"),
        release(LinuxDistribution::omarchy, "4.5.0", "4.5.0", "/omarchy-4.5.0-aarch64.iso",
                "/omarchy-4.5.0-aarch64.iso.sha256"),
        release(LinuxDistribution::ubuntu, "x", "24.04.5", "/other-name.iso", "/SHA256SUMS"),
    };
    for (const auto& base : bases) {
        SCOPED_TRACE(base.image);
        EXPECT_EQ(newest(base), base);
    }
    // Fedora, Omarchy and an Ubuntu image of another name ask nothing at all.
    for (const auto& line : server.requests()) {
        EXPECT_EQ(line.find("fedora"), std::string::npos) << line;
        EXPECT_EQ(line.find("omarchy"), std::string::npos) << line;
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(LinuxReleaseTest, CentOSStreamTakesTheNewestTaggedBuild) {
    const std::string folder = "/10-stream/BaseOS/aarch64/iso/";
    const LinuxRelease base = release(LinuxDistribution::centOS, "10", "10-20261006.0",
                                      folder + "CentOS-Stream-10-20261006.0-aarch64-boot.iso", folder + "SHA256SUM");
    server.writeFile(folder + "SHA256SUM",
                     "# CentOS-Stream-10-20261006.0-aarch64-boot.iso: 1 bytes\n"
                     "SHA256 (CentOS-Stream-10-20261006.0-aarch64-boot.iso) = aa\n"
                     "SHA256 (CentOS-Stream-10-20261120.1-aarch64-boot.iso) = bb\n"
                     "SHA256 (CentOS-Stream-10-latest-aarch64-boot.iso) = cc\n"
                     "SHA256 (CentOS-Stream-10-20261201.0-aarch64-dvd1.iso) = dd\n");
    LinuxRelease found = newest(base);
    EXPECT_EQ(found.build, "10-20261120.1");
    EXPECT_EQ(found.image, host + folder + "CentOS-Stream-10-20261120.1-aarch64-boot.iso");
    EXPECT_EQ(found.checksums, base.checksums);
}

TEST_F(LinuxReleaseTest, PopOSAsksItsBuildsInterface) {
    const LinuxRelease base = release(LinuxDistribution::popOS, "24.04 LTS", "24.04-3",
                                      "/24.04/arm64/generic/3/pop-os_24.04_arm64_generic_3.iso",
                                      "/24.04/arm64/generic/3/SHA256SUMS");
    const std::string image = host + "/24.04/arm64/generic/4/pop-os_24.04_arm64_generic_4.iso";
    const struct {
        const char* name;
        std::string answer;
        std::string build;
    } cases[] = {
        {"newer", R"({"url": ")" + image + R"(", "build": "4", "sha_sum": "x"})", "24.04-4"},
        {"the same", R"({"url": ")" + image + R"(", "build": "3"})", "24.04-3"},
        {"not an image", R"({"url": ")" + host + R"(/pop.img", "build": "9"})", "24.04-3"},
        {"not a number", R"({"url": ")" + image + R"(", "build": "4a"})", "24.04-3"},
        {"a number, not text", R"({"url": ")" + image + R"(", "build": 4})", "24.04-3"},
        {"no JSON", "<html>", "24.04-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.writeFile("builds/24.04/generic", c.answer);
        LinuxRelease found = newest(base);
        EXPECT_EQ(found.build, c.build);
        if (c.build == "24.04-4") {
            EXPECT_EQ(found.image, image);
            EXPECT_EQ(found.checksums, host + "/24.04/arm64/generic/4/SHA256SUMS");
        }
    }
    auto log = server.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find(R"("path": "/builds/24.04/generic?arch=arm64")"), std::string::npos) << log[0];
}

TEST_F(LinuxReleaseTest, KaliAndDebianReadTheirCurrentLists) {
    const LinuxRelease kali = release(LinuxDistribution::kali, "2026.2", "2026.2",
                                      "/kali-2026.2/kali-linux-2026.2-installer-arm64.iso", "/kali-2026.2/SHA256SUMS");
    server.writeFile("current/SHA256SUMS",
                     "aa  kali-linux-2026.3-installer-arm64.iso.torrent\nbb  kali-linux-2026.3-installer-arm64.iso\n"
                     "cc  kali-linux-2026.10-installer-amd64.iso\n");
    LinuxRelease foundKali = newest(kali);
    EXPECT_EQ(foundKali.version, "2026.3");
    EXPECT_EQ(foundKali.image, host + "/kali-2026.3/kali-linux-2026.3-installer-arm64.iso");

    const LinuxRelease debian = release(LinuxDistribution::briselOS, "13.7", "13.7.0",
                                        "/debian-cd/13.7.0/arm64/iso-cd/debian-13.7.0-arm64-netinst.iso",
                                        "/debian-cd/13.7.0/arm64/iso-cd/SHA256SUMS");
    const std::string list = "debian-cd/current/arm64/iso-cd/SHA256SUMS";
    server.writeFile(list, "aa  debian-14.0.0-arm64-netinst.iso\n");
    EXPECT_EQ(newest(debian), debian) << "a new major version is never taken";
    server.writeFile(list, "aa  debian-13.8.0-arm64-netinst.iso\nbb  debian-13.8.0-arm64-DVD-1.iso\n");
    LinuxRelease foundDebian = newest(debian);
    EXPECT_EQ(foundDebian.version, "13.8");
    EXPECT_EQ(foundDebian.build, "13.8.0");
    EXPECT_EQ(foundDebian.image, host + "/debian-cd/13.8.0/arm64/iso-cd/debian-13.8.0-arm64-netinst.iso");
}

TEST(VersionOrder, ComparesComponentsFromTheFront) {
    EXPECT_EQ(versionComponents("13.x.2"), (std::vector<int64_t>{13, 2}));
    EXPECT_EQ(versionComponents("+1.-2..3"), (std::vector<int64_t>{1, -2, 3}));
    EXPECT_EQ(versionComponents("1.+-2.99999999999999999999"), (std::vector<int64_t>{1}));
    EXPECT_TRUE(isNewer("24.04.5", "24.04"));
    EXPECT_FALSE(isNewer("24.04", "24.04.5"));
    EXPECT_FALSE(isNewer("24.04.5", "24.04.5"));
    EXPECT_TRUE(isNewer("2026.10", "2026.9"));
}

TEST(ReleaseText, LinesBreakAtEveryKindOfLineBreak) {
    EXPECT_EQ(lines("a\nb\r\nc\rd\ve\ff\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n\n"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    EXPECT_EQ(fields("  a   b\tc  "), (std::vector<std::string>{"a", "b\tc"}));
    EXPECT_EQ(decodeUTF8("ok\xFF\xC3"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(decodeUTF8("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(decodeUTF8("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace brisel
