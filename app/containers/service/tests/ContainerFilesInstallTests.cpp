#include "app/containers/service/ContainerFilesInstall.h"

#include "app/installs/MachineTransfer.h"
#include "app/installs/ReleaseChecksums.h"
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/http/Client.h"
#include "platform/http/tests/TestServer.h"

#include <gtest/gtest.h>

#include <thread>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using Progress = ContainerFiles::Progress;

// Linux for containers from the test's own HTTPS server on loopback, trusted through its own
// authority; the archive is a real one of the transfer format.
class ContainerFilesInstallTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    http::testing::TestServer server{http::testing::TestServer::Scheme::https};
    http::Client client{http::Settings{server.caFile()}};
    ContainerPaths paths{folder / "Containers"};
    std::vector<Progress> reports;
    std::vector<std::string> lines;
    std::string archiveBytes;
    std::string digest;

    // An archive holding `names` (each file a few KiB of its name) and an entry to skip.
    std::string makeArchive(const std::vector<std::string>& names) {
        const fs::path bundle = folder / ("bundle-" + std::to_string(reports.size()) + std::to_string(names.size()));
        fs::create_directories(bundle);
        std::vector<std::string> all = names;
        for (const std::string& name : names) testing::writeWhole(bundle / name, std::string(6000, name[0]));
        testing::writeWhole(bundle / "notes.txt", "not extracted");
        all.push_back("notes.txt");
        const fs::path archive = folder / "made.aar";
        fs::remove(archive);
        MachineTransfer::compressFiles(bundle, all, "{}", archive, {}, {});
        return testing::readWhole(archive);
    }
    void publish(const std::vector<std::string>& names = {"Image", "root.ext4"}) {
        archiveBytes = makeArchive(names);
        server.writeFile("containers/3/vm.aar", archiveBytes);
        testing::writeWhole(folder / "published.aar", archiveBytes);
        digest = fileSHA256(folder / "published.aar");
    }
    // A roomy drive unless a test says otherwise, so that the machine's own free space plays no part.
    static InstallSpace::Volumes roomy() {
        InstallSpace::Volumes volumes = InstallSpace::Volumes::live();
        volumes.free = [](const fs::path&) { return std::optional<int64_t>(int64_t(100) << 30); };
        return volumes;
    }
    ContainerFiles::InstallOptions options(InstallSpace::Volumes volumes = roomy()) {
        ContainerFiles::InstallOptions options;
        options.fileServer = server.url("");
        options.client = &client;
        options.libraryRoot = folder.path();
        options.volumes = std::move(volumes);
        options.log = [this](const std::string& line) { lines.push_back(line); };
        return options;
    }
    // Runs an install to its end; the error it ended with, if any.
    std::exception_ptr install(ContainerFiles::InstallOptions installOptions, std::string expected) {
        std::optional<dispatch::Result<void>> result;
        ContainerFiles::ProgressHandler progress = [this](const Progress& step) { reports.push_back(step); };
        dispatch::spawn(dispatch::main(), ContainerFiles::install(paths, 3, std::move(expected), progress, std::move(installOptions)),
                        [&](dispatch::Result<void> outcome) { result.emplace(std::move(outcome)); });
        for (int i = 0; i < 1000 && !result; ++i) {
            dispatch::settle();
            if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(result.has_value());
        return result ? result->error() : nullptr;
    }
    size_t archiveRequests() const {
        size_t count = 0;
        for (const std::string& line : server.requests()) count += line.find("/containers/3/vm.aar") != std::string::npos;
        return count;
    }
    static std::string message(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            return failure.what();
        }
    }
};

TEST_F(ContainerFilesInstallTest, DownloadsProvesAndUnpacksTheVersionOnce) {
    publish();
    ASSERT_EQ(install(options(), digest), nullptr);
    EXPECT_TRUE(ContainerPaths::kernelFiles(paths.linuxFolder(3)));
    EXPECT_EQ(testing::readWhole(paths.linuxFolder(3) / "Image"), std::string(6000, 'I'));
    EXPECT_FALSE(fs::exists(paths.linuxFolder(3) / "notes.txt"));
    EXPECT_FALSE(fs::exists(paths.root / "VM" / "3.aar"));
    EXPECT_FALSE(fs::exists(paths.root / "VM" / "3.partial"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().kind, Progress::Kind::downloading);
    auto firstUnpack = std::find_if(reports.begin(), reports.end(), [](const Progress& p) { return p.kind == Progress::Kind::unpacking; });
    ASSERT_NE(firstUnpack, reports.end());
    EXPECT_EQ(firstUnpack->fraction, 0);
    EXPECT_TRUE(lines.front().starts_with("Getting Linux for containers 3 from https://")) << lines.front();
    EXPECT_TRUE(lines.front().ends_with("/containers/3/vm.aar")) << lines.front();
    EXPECT_EQ(lines.back(), "Linux for containers 3 is in " + paths.linuxFolder(3).string());

    // Complete: nothing is fetched, nothing reported or logged.
    reports.clear();
    lines.clear();
    ASSERT_EQ(install(options(), digest), nullptr);
    EXPECT_EQ(archiveRequests(), 1u);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(ContainerFilesInstallTest, APartialFileResumesAndARefusedRangeStartsOver) {
    publish();
    fs::create_directories(paths.root / "VM");
    testing::writeWhole(paths.root / "VM" / "3.aar.download", archiveBytes.substr(0, archiveBytes.size() / 2));
    ASSERT_EQ(install(options(), digest), nullptr);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("bytes=" + std::to_string(archiveBytes.size() / 2) + "-"), std::string::npos) << requests[0];
    EXPECT_TRUE(ContainerPaths::kernelFiles(paths.linuxFolder(3)));

    // The server ignores the range: the download starts again from byte 0 and still proves intact.
    fs::remove_all(paths.root / "VM");
    fs::create_directories(paths.root / "VM");
    testing::writeWhole(paths.root / "VM" / "3.aar.download", std::string(100, 'x'));
    server.setScript({R"({"ignore_range": true})"});
    ASSERT_EQ(install(options(), digest), nullptr);
    EXPECT_TRUE(ContainerPaths::kernelFiles(paths.linuxFolder(3)));
}

TEST_F(ContainerFilesInstallTest, AWrongDigestIsDamagedAndLeavesNothingToResume) {
    publish();
    auto error = install(options(), std::string(64, '0'));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(message(error), "The download of the Linux kernel was damaged. Click Try Again to download it again.");
    EXPECT_FALSE(fs::exists(paths.root / "VM" / "3.aar.download"));
    EXPECT_FALSE(fs::exists(paths.root / "VM" / "3.aar"));
    EXPECT_FALSE(fs::exists(paths.linuxFolder(3)));

    // No digest in the build: said once in the log, and the download fails its check.
    lines.clear();
    EXPECT_NE(install(options(), ""), nullptr);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Linux for containers has no expected digest in this build: every download of it fails its check"),
              lines.end());
}

TEST_F(ContainerFilesInstallTest, AnArchiveWithoutTheRootFileSystemIsDamaged) {
    publish({"Image"});
    auto error = install(options(), digest);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(message(error), "The download of the Linux kernel was damaged. Click Try Again to download it again.");
    EXPECT_FALSE(fs::exists(paths.root / "VM" / "3.aar"));
    EXPECT_FALSE(fs::exists(paths.root / "VM" / "3.partial"));
    EXPECT_FALSE(fs::exists(paths.linuxFolder(3)));
    EXPECT_EQ(lines.back(), (paths.root / "VM" / "3.aar").string() + " hasn't both Image and root.ext4");
}

TEST_F(ContainerFilesInstallTest, AnArchiveLeftByAFailedUnpackIsProvedAndUnpackedWithoutATransfer) {
    publish();
    fs::create_directories(paths.root / "VM" / "3.partial");
    testing::writeWhole(paths.root / "VM" / "3.partial" / "stale", "from a crash");
    testing::writeWhole(paths.root / "VM" / "3.aar", archiveBytes);
    ASSERT_EQ(install(options(), digest), nullptr);
    EXPECT_EQ(archiveRequests(), 0u);
    EXPECT_TRUE(ContainerPaths::kernelFiles(paths.linuxFolder(3)));
    EXPECT_FALSE(fs::exists(paths.linuxFolder(3) / "stale"));
    EXPECT_FALSE(fs::exists(paths.root / "VM" / "3.aar"));
}

TEST_F(ContainerFilesInstallTest, AServerErrorOnAFullDriveIsAShortage) {
    publish();
    struct Case {
        int64_t free;
        std::string expected;
    };
    for (const Case& c : {Case{900'000'000, "the Linux kernel"}, Case{2'000'000'000, "The Linux kernel didn't download"}}) {
        InstallSpace::Volumes volumes = InstallSpace::Volumes::live();
        volumes.free = [free = c.free](const fs::path&) { return std::optional<int64_t>(free); };
        server.setScript({R"({"status": 403, "body": "no"})"});
        auto error = install(options(volumes), digest);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(message(error).find(c.expected), std::string::npos) << message(error);
        if (c.free < 1'000'000'000) {
            EXPECT_THROW(std::rethrow_exception(error), InstallSpace::Shortage);
        } else {
            EXPECT_THROW(std::rethrow_exception(error), ContainerFiles::Failure);
        }
    }
}

TEST(ContainerFilesSource, TheArchiveIsNamedByVersionOnTheFileServer) {
    EXPECT_EQ(ContainerFiles::sourceURL("https://files.example/brisel/", 2), "https://files.example/brisel/containers/2/vm.aar");
    EXPECT_EQ(ContainerFiles::sourceURL("https://files.example", 3), "https://files.example/containers/3/vm.aar");
}

}  // namespace
}  // namespace brisel
