#include "app/installs/ReleaseChecksums.h"

#include "app/installs/InstallError.h"
#include "app/installs/LinuxRelease.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "platform/http/Client.h"
#include "platform/http/tests/TestServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace brisel {
namespace {

using http::testing::TestServer;

const std::string digestA = "5d41402abc4b2a76b9719d911017c592aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string digestB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

TEST(ChecksumList, FindsTheFirstLineThatNamesTheFile) {
    const std::string name = "ubuntu-24.04.5-desktop-arm64.iso";
    const struct {
        const char* name;
        std::string list;
        std::optional<std::string> digest;
    } cases[] = {
        {"plain with a mode marker", digestA + " *" + name + "\n", digestA},
        {"plain, two spaces", digestA + "  " + name, digestA},
        {"plain, other case of the name", digestA + "  UBUNTU-24.04.5-desktop-arm64.iso", std::nullopt},
        {"tagged", "SHA256 (" + name + ") = " + digestB, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"tagged without =", "SHA256 (" + name + ") : " + digestB, std::nullopt},
        {"tagged, another hash", "SHA512 (" + name + ") = " + digestB, std::nullopt},
        {"plain before tagged", digestA + "  " + name + "\nSHA256 (" + name + ") = " + digestB, digestA},
        {"tagged before plain", "SHA256 (" + name + ") = " + digestB + "\n" + digestA + "  " + name,
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"signature armour and comments", "-----BEGIN PGP SIGNED MESSAGE-----\n# checksums of " + name + "\n", std::nullopt},
        {"three fields", digestA + " " + name + " extra", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checksumInList(c.list, name), c.digest);
    }
}

class ChecksumServerTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    TestServer server;
    http::Client client;
    LinuxRelease release{LinuxDistribution::ubuntu, "24.04.5 LTS", "24.04.5",
                         server.url("/r/ubuntu-24.04.5-desktop-arm64.iso"), server.url("/r/SHA256SUMS"), 1};

    std::optional<dispatch::Result<std::string>> expected() {
        return testing::runInVirtualTime(*clock, expectedChecksum(release, &client));
    }
};

TEST_F(ChecksumServerTest, BusyAnswersAreAskedAgainUpToFourTimes) {
    server.writeFile("r/SHA256SUMS", digestB + " *ubuntu-24.04.5-desktop-arm64.iso\n");
    server.setScript({R"({"status": 503})", R"({"status": 503})", R"({"status": 503})"});
    auto third = expected();
    ASSERT_TRUE(third && third->succeeded()) << testing::errorText(*third);
    EXPECT_EQ(third->value(), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    EXPECT_EQ(server.requests().size(), 4u);

    server.setScript({R"({"status": 503})", R"({"status": 503})", R"({"status": 503})", R"({"status": 503})"});
    auto fourth = expected();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(testing::errorText(*fourth), "The download server answered with HTTP 503.");
    EXPECT_EQ(server.requests().size(), 8u);
}

TEST_F(ChecksumServerTest, AListWithoutTheImageIsADamagedDownload) {
    server.writeFile("r/SHA256SUMS", digestA + "  ubuntu-24.04.5-live-server-arm64.iso\n");
    auto result = expected();
    ASSERT_TRUE(result);
    EXPECT_EQ(testing::errorText(*result),
              "The download of ubuntu-24.04.5-desktop-arm64.iso is damaged: it doesn't match the checksum its publisher "
              "lists. Try again.");
}

std::string tool(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out.substr(0, out.find(' '));
}

TEST(FileChecks, DigestsEqualTheSystemToolsAndIgnoreLetterCase) {
    testing::TemporaryFolder folder;
    const char* big = std::getenv("BRISEL_CHECKSUM_TEST_BYTES");  // 1073741824 for the long run
    std::vector<size_t> sizes = {0, (8u << 20) - 1, 8u << 20, (8u << 20) + 1};
    if (big) sizes.push_back(std::stoull(big));
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        auto file = folder / "image.iso";
        testing::writeWhole(file, testing::pattern(size));
        const std::string sha256 = tool("sha256sum '" + file.string() + "'");
        const std::string sha1 = tool("sha1sum '" + file.string() + "'");
        EXPECT_EQ(fileSHA256(file), sha256);
        EXPECT_EQ(fileSHA1(file), sha1);
        EXPECT_NO_THROW(verifySHA256(file, sha256));
        std::string upper = sha256;
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        EXPECT_NO_THROW(verifySHA256(file, upper));
        EXPECT_NO_THROW(verifySHA1(file, sha1));
        try {
            verifySHA256(file, sha1);
            ADD_FAILURE() << "a wrong digest passed";
        } catch (const InstallError& error) {
            EXPECT_EQ(error.kind(), InstallError::Case::damagedDownload);
            EXPECT_EQ(error.fileName(), "image.iso");
        }
    }
    EXPECT_THROW(verifySHA256(folder / "missing.iso", "e3b0"), std::system_error);
}

}  // namespace
}  // namespace brisel
