#include "app/installs/OSImages.h"

#include "app/installs/FileDownloader.h"
#include "app/installs/InstallError.h"
#include "app/installs/OwnerMark.h"
#include "app/installs/ReleaseChecksums.h"
#include "app/installs/tests/ISOFixtures.h"
#include "platform/http/Client.h"
#include "platform/http/tests/TestServer.h"
#include "platform/virtualization/RestoreImage.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using http::testing::TestServer;
using brisel::PropertyList;

void writeImage(const fs::path& folder, const OSImage& image, bool withFile = true) {
    fs::create_directories(folder);
    testing::writeWhole(folder / "image.json", image.encode());
    if (withFile && !image.fileName.empty() && image.fileName.find('/') == std::string::npos)
        testing::writeWhole(folder / image.fileName, "bytes");
}

OSImage linuxImage(std::string build, int minutes, std::optional<LinuxEdition> edition = std::nullopt) {
    OSImage image;
    image.guest = GuestOS::linux;
    image.distribution = LinuxDistribution::ubuntu;
    image.version = build + " LTS";
    image.build = build;
    image.fileName = "u.iso";
    image.origin = "Canonical";
    image.edition = edition;
    image.createdAt = Date(std::chrono::minutes(minutes));
    return image;
}

class OSImagesTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    testing::TemporaryFolder library;
    TestServer server;
    http::Client client;
    std::vector<std::string> logged;
    int awakeBegun = 0, awakeEnded = 0;
    std::unique_ptr<OSImages> catalogue;
    std::string host = server.url("").substr(0, server.url("").size() - 1);

    struct FakeAwake : KeepAwake {
        OSImagesTest* test;
        bool active = false;
        explicit FakeAwake(OSImagesTest* t) : test(t) {}
        void begin() override {
            active = true;
            ++test->awakeBegun;
        }
        void end() override {
            active = false;
            ++test->awakeEnded;
        }
        bool isActive() const override { return active; }
    };

    OSImagesTest() {
        OSImages::Options options;
        options.client = &client;
        options.log = [this](const std::string& line) { logged.push_back(line); };
        options.keepAwake = [this](const std::string&) { return std::make_unique<FakeAwake>(this); };
        catalogue = std::make_unique<OSImages>(library.path(), options);
        ReleaseHosts hosts;
        hosts.ubuntu = hosts.fedora = hosts.centOS = hosts.popOSImages = hosts.popOSBuilds = hosts.kali = hosts.debian =
            hosts.omarchy = hosts.apple = host;
        ReleaseHosts::set(hosts);
    }
    ~OSImagesTest() override { ReleaseHosts::set({}); }

    template <class T>
    std::optional<dispatch::Result<T>> run(dispatch::Task<T> task) {
        return testing::runInVirtualTime(*clock, std::move(task));
    }
};

TEST_F(OSImagesTest, ReloadListsOnlyWholeImagesNewestFirst) {
    const fs::path base = catalogue->baseOSFolder();
    writeImage(base / "Old", linuxImage("24.04", 1));
    writeImage(base / "New", linuxImage("26.04.1", 9));
    writeImage(base / "Same date A", linuxImage("25.04", 5, LinuxEdition::terminal));
    writeImage(base / ".staging", linuxImage("1", 1));
    writeImage(base / "Gone", linuxImage("2", 1), false);
    OSImage escaping = linuxImage("3", 1);
    escaping.fileName = "../New/u.iso";
    writeImage(base / "Escaping", escaping, false);
    testing::writeWhole(base / ".DS_Store", "x");
    int notified = 0;
    catalogue->changed = [&] { ++notified; };
    catalogue->reload();
    std::vector<std::string> ids;
    for (const auto& image : catalogue->images()) ids.push_back(image.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"New", "Same date A", "Old"}));
    EXPECT_EQ(catalogue->images()[2].edition, LinuxEdition::desktop) << "an old Ubuntu record reads as desktop";
    EXPECT_EQ(catalogue->images()[1].edition, LinuxEdition::terminal);
    EXPECT_EQ(notified, 1);
    catalogue->reload();
    EXPECT_EQ(notified, 1) << "an unchanged rescan tells nobody";
}

TEST_F(OSImagesTest, DownloadsTheirTablesAndOffers) {
    EXPECT_EQ(OSImages::title(Download::macOS), "macOS from Apple");
    EXPECT_EQ(OSImages::title(Download::macOS14), "macOS 14.6.1");
    EXPECT_EQ(OSImages::title(Download::ubuntuServer), "Ubuntu Server 26.04.1 LTS");
    EXPECT_FALSE(OSImages::macOSRelease(Download::macOS));
    for (Download d : {Download::agentOS, Download::windows, Download::macOS, Download::macOS26})
        EXPECT_FALSE(OSImages::linuxRelease(d));
    auto offer = catalogue->offer(Download::macOS14);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->build, "23G93");
    EXPECT_EQ(offer->fileName, "UniversalMac_14.6.1_23G93_Restore.ipsw");
    EXPECT_FALSE(catalogue->offer(Download::ubuntu));
    EXPECT_EQ(catalogue->partialDownloadFile(Download::macOS13),
              catalogue->stagingFolder() / "UniversalMac_13.6_22G120_Restore.ipsw.download");
    catalogue->offers[OSImageSource::download(Download::windows)] = {"26100.4349", "de-DE", "w.esd", std::nullopt};
    EXPECT_EQ(catalogue->partialDownloadFile(Download::windows),
              catalogue->stagingFolder() / ".Brisel Windows" / "w.esd.download");
    auto agent = catalogue->expectedImage(OSImageSource::download(Download::agentOS));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->displayName(), "Agent OS");
    EXPECT_EQ(catalogue->olderReleases(),
              (std::vector<std::vector<Download>>{{Download::macOS15, Download::macOS14, Download::macOS13},
                                                  {Download::ubuntu2404},
                                                  {Download::fedora43}}));
}

TEST_F(OSImagesTest, KeepingFindsAFreeFolderName) {
    testing::writeWhole(library / "a.iso", "1");
    testing::writeWhole(library / "b.iso", "2");
    testing::writeWhole(library / "c.iso", "3");
    OSImage image;
    image.guest = GuestOS::macOS;
    image.version = "26.6.2";
    image.build = "25G83";
    image.origin = "Apple";
    const OSImageWork work{OSImageSource::download(Download::macOS26), OSImageDestination::baseOS()};
    auto first = catalogue->keep(library / "a.iso", image, work);
    auto second = catalogue->keep(library / "b.iso", image, work);
    EXPECT_EQ(first.id(), "macOS 26.6.2 (25G83)");
    EXPECT_EQ(second.id(), "macOS 26.6.2 (25G83) 2");
    EXPECT_EQ(second.fileName, "b.iso");
    EXPECT_EQ(catalogue->images().size(), 2u);
    OSImage odd = image;
    odd.guest = GuestOS::linux;
    odd.isInstalledByUser = true;
    odd.version = "..";
    auto kept = catalogue->keep(library / "c.iso", odd, work);
    EXPECT_EQ(kept.folder.parent_path(), catalogue->baseOSFolder()) << kept.folder;
    auto elsewhere = catalogue->keep(library / "a.iso", image,
                                     {OSImageSource::download(Download::macOS26), OSImageDestination::machine(library.path())});
    EXPECT_FALSE(elsewhere.isKept);
    EXPECT_EQ(elsewhere.folder, library.path());
}

TEST_F(OSImagesTest, StatusTexts) {
    const OSImageWork work{OSImageSource::download(Download::ubuntu), OSImageDestination::baseOS()};
    FakeAwake awake(this);
    catalogue->showProgress(1'200'000'000, 5'000'000'000, 5'900'000, work, "T", 0, &awake);
    EXPECT_EQ(catalogue->progress().at(work), (WorkStatus{"T", 0.24, "1.2 GB of 5.0 GB · 5.9 MB/s"}));
    EXPECT_TRUE(awake.isActive());
    catalogue->showWaiting(work, "T", &awake);
    EXPECT_EQ(catalogue->progress().at(work), (WorkStatus{"T", 0.24, "Waiting for the network…"}));
    EXPECT_FALSE(awake.isActive());
    catalogue->showRetry(2, 5, work, "T");
    EXPECT_EQ(catalogue->progress().at(work), (WorkStatus{"T", 0.24, "Trying again (2 of 5)…"}));
    catalogue->showProgress(700, -1, 0, work, "T", 0, &awake);
    EXPECT_EQ(catalogue->progress().at(work), (WorkStatus{"T", std::nullopt, "700 bytes"}));
}

// The whole road of a Linux download into Base OS: newest release, checksum, download, check, keep.
TEST_F(OSImagesTest, ALinuxDownloadEndsInBaseOSWithItsImageJSON) {
    const std::string folder = "/ubuntu/releases/24.04/release/";
    const std::string iso = testing::pattern(3'000'000);
    server.writeFile(folder + "ubuntu-24.04.6-desktop-arm64.iso", iso);
    testing::TemporaryFolder scratch;
    testing::writeWhole(scratch / "iso", iso);
    const std::string digest = fileSHA256(scratch / "iso");
    server.writeFile(folder + "SHA256SUMS", digest + " *ubuntu-24.04.6-desktop-arm64.iso\n");
    // A partial download of an older release of the same source, and one of another source.
    fs::create_directories(catalogue->stagingFolder());
    testing::writeWhole(catalogue->stagingFolder() / "ubuntu-24.04.5-desktop-arm64.iso.download", "old");
    setFileAttribute(catalogue->stagingFolder() / "ubuntu-24.04.5-desktop-arm64.iso.download", ownerAttribute,
                     "download:ubuntu2404");
    testing::writeWhole(catalogue->stagingFolder() / "other.iso.download", "other");
    setFileAttribute(catalogue->stagingFolder() / "other.iso.download", ownerAttribute, "download:fedora");

    auto result = run(catalogue->fetch(OSImageSource::download(Download::ubuntu2404), OSImageDestination::baseOS()));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->succeeded()) << testing::errorText(*result);
    const OSImage& image = result->value();
    EXPECT_EQ(image.build, "24.04.6");
    EXPECT_EQ(image.id(), "Ubuntu 24.04.6 LTS");
    EXPECT_TRUE(testing::readWhole(image.folder / "ubuntu-24.04.6-desktop-arm64.iso") == iso);
    std::string json = testing::shellOutput("jq -S 'del(.createdAt)' '" + (image.folder / "image.json").string() + "'");
    EXPECT_EQ(json, R"({
  "build": "24.04.6",
  "distribution": "ubuntu",
  "edition": "desktop",
  "fileName": "ubuntu-24.04.6-desktop-arm64.iso",
  "guest": "linux",
  "isDVD": false,
  "origin": "Canonical",
  "version": "24.04.6 LTS"
}
)");
    EXPECT_FALSE(fs::exists(catalogue->stagingFolder() / "ubuntu-24.04.5-desktop-arm64.iso.download"));
    EXPECT_TRUE(fs::exists(catalogue->stagingFolder() / "other.iso.download"));
    EXPECT_EQ(logged.front(), "Removing ubuntu-24.04.5-desktop-arm64.iso.download: a newer file downloads instead");
    EXPECT_TRUE(catalogue->progress().empty());
    EXPECT_TRUE(catalogue->underWay().empty());
    EXPECT_EQ(awakeBegun - awakeEnded, 0);

    // Asked again, the kept image answers without a download.
    auto again = run(catalogue->fetch(OSImageSource::download(Download::ubuntu2404), OSImageDestination::baseOS()));
    ASSERT_TRUE(again && again->succeeded());
    EXPECT_EQ(again->value().folder, image.folder);
}

TEST_F(OSImagesTest, EngineFailuresReadAsSentences) {
    const std::string folder = "/ubuntu/releases/24.04/release/";
    server.writeFile(folder + "SHA256SUMS", std::string(64, 'a') + " *ubuntu-24.04.5-desktop-arm64.iso\n");
    server.writeFile(folder + "ubuntu-24.04.5-desktop-arm64.iso", testing::pattern(10'000));
    const struct {
        const char* name;
        std::vector<std::string> script;
        std::string error;
        size_t logs;
    } cases[] = {
        // The first request asks for the newest release, the second for the checksum list.
        {"busy four times", {"{}", "{}", R"({"status": 503})", R"({"status": 503})", R"({"status": 503})", R"({"status": 503})"},
         "The download server answered with HTTP 503.", 3},
        {"drops without a byte", {"{}", "{}", R"({"close": true})", R"({"close": true})", R"({"close": true})",
                                  R"({"close": true})", R"({"close": true})", R"({"close": true})"},
         "The download kept stopping. Resume it to go on from where it was.", 1},
        {"a damaged file", {}, "The download of ubuntu-24.04.5-desktop-arm64.iso is damaged", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        server.setScript(c.script);
        auto result = run(catalogue->fetch(OSImageSource::download(Download::ubuntu2404), OSImageDestination::baseOS()));
        ASSERT_TRUE(result);
        EXPECT_TRUE(testing::errorText(*result).starts_with(c.error)) << testing::errorText(*result);
        EXPECT_EQ(logged.size(), c.logs);
        EXPECT_FALSE(fs::exists(catalogue->stagingFolder() / "ubuntu-24.04.5-desktop-arm64.iso.download"));
        EXPECT_TRUE(catalogue->progress().empty());
    }
}

TEST_F(OSImagesTest, CancellingWithAbandonDropsThePartialFileByItsOwner) {
    const std::string folder = "/ubuntu/releases/24.04/release/";
    server.writeFile(folder + "ubuntu-24.04.5-desktop-arm64.iso", testing::pattern(100'000));
    server.writeFile(folder + "SHA256SUMS", std::string(64, 'a') + " *ubuntu-24.04.5-desktop-arm64.iso\n");
    const OSImageWork work{OSImageSource::download(Download::ubuntu2404), OSImageDestination::baseOS()};
    for (bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "kept for a resume");
        server.setScript({"{}", "{}", R"({"serve": true, "drop_after": 4000})", R"({"close": true})"});
        bool cancelled = false;
        auto result = testing::runInVirtualTime(
            *clock, catalogue->fetch(work.source, work.destination), [&] {
                if (!cancelled && catalogue->progress().count(work) &&
                    catalogue->progress().at(work).detail.value_or("").starts_with("Trying again")) {
                    cancelled = true;
                    catalogue->cancel(work, abandon);
                }
            });
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->wasCancelled()) << testing::errorText(*result);
        const fs::path partial = catalogue->stagingFolder() / "ubuntu-24.04.5-desktop-arm64.iso.download";
        EXPECT_EQ(fs::exists(partial), !abandon);
        if (!abandon) {
            EXPECT_EQ(downloadOwner(partial), "download:ubuntu2404");
        }
        EXPECT_TRUE(catalogue->abandoned().empty());
    }
}

TEST_F(OSImagesTest, LeftoversAreRemovedByOwner) {
    const fs::path staging = catalogue->stagingFolder();
    fs::create_directories(staging / ".Brisel Windows");
    auto make = [&](const fs::path& file, std::optional<std::string> owner) {
        testing::writeWhole(file, "x");
        if (owner) setFileAttribute(file, ownerAttribute, *owner);
    };
    auto reset = [&] {
        make(staging / "a.iso.download", "download:ubuntu");
        make(staging / "b.iso.download", "download:fedora");
        make(staging / "c.iso.download", std::nullopt);
        make(staging / ".Brisel Windows" / "w.esd.download", "download:windows");
    };
    auto present = [&] {
        std::string names;
        for (const auto& file : catalogue->partialDownloads()) names += file.filename().string() + " ";
        return names;
    };
    reset();
    catalogue->removeLeftovers({"download:ubuntu"});
    EXPECT_EQ(present(), "a.iso.download c.iso.download ");
    reset();
    catalogue->removeLeftovers({});
    EXPECT_EQ(present(), "");
    reset();
    catalogue->clearPartialDownloads({OSImageSource::download(Download::windows), OSImageDestination::baseOS()});
    EXPECT_EQ(present().find("w.esd"), std::string::npos);
    EXPECT_NE(present().find("a.iso"), std::string::npos);
}

TEST_F(OSImagesTest, FreeFileNamesSkipRefusedFiles) {
    testing::writeWhole(library / "X.iso", "1");
    testing::writeWhole(library / "X 2.iso", "2");
    testing::writeWhole(library / "Y", "1");
    auto refuse = [](fs::path) -> dispatch::Task<bool> { co_return false; };
    auto first = run(catalogue->freeFileURL(library / "X.iso", refuse, {}));
    ASSERT_TRUE(first && first->succeeded());
    EXPECT_EQ(first->value(), library / "X 3.iso");
    auto second = run(catalogue->freeFileURL(library / "Y", refuse, {}));
    ASSERT_TRUE(second && second->succeeded());
    EXPECT_EQ(second->value(), library / "Y 2");
}

TEST_F(OSImagesTest, AChosenISOIsIdentifiedAndCopiedIntoBaseOS) {
    auto iso = testing::makeISO(library, "my-distro.iso",
                                testing::ISOFixture{{{"EFI/BOOT/BOOTAA64.EFI", "x"}}, "MYDISTRO_1", "-R -J"});
    const OSImageWork work{OSImageSource::file(iso), OSImageDestination::baseOS()};
    auto result = run(catalogue->fetch(work.source, work.destination));
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    EXPECT_EQ(result->value().version, "MYDISTRO_1");
    EXPECT_TRUE(result->value().isKept);
    EXPECT_TRUE(fs::exists(result->value().folder / "my-distro.iso"));
    EXPECT_TRUE(fs::exists(iso)) << "the chosen file stays where it was";
    auto again = run(catalogue->fetch(work.source, work.destination));
    ASSERT_TRUE(again && again->succeeded());
    EXPECT_EQ(again->value().folder, result->value().folder) << "a kept copy is not copied twice";
}

TEST_F(OSImagesTest, EditionsWithoutADesktopAndTheWordsOfNames) {
    using C = TerminalOnlyChoice;
    auto kept = [&](const std::string& folder, OSImage image) {
        writeImage(catalogue->baseOSFolder() / folder, image);
        return OSImageSource::image(folder);
    };
    OSImage fedora = linuxImage("44", 1);
    fedora.distribution = LinuxDistribution::fedora;
    OSImage pop = linuxImage("24.04", 2);
    pop.distribution = LinuxDistribution::popOS;
    OSImage byHand = linuxImage("1", 3);
    byHand.distribution = LinuxDistribution::kali;
    byHand.isInstalledByUser = true;
    OSImage windows;
    windows.guest = GuestOS::windows;
    windows.version = "11";
    windows.build = "24H2";
    windows.fileName = "w.iso";
    const auto ubuntu26 = kept("U26", linuxImage("26.04", 4));
    const auto ubuntu24 = kept("U24", linuxImage("24.04.3", 5, LinuxEdition::desktop));
    const auto server = kept("US", linuxImage("26.04.1", 6, LinuxEdition::terminal));
    const auto fedoraKept = kept("F", fedora);
    const auto popKept = kept("P", pop);
    const auto byHandKept = kept("H", byHand);
    const auto windowsKept = kept("W", windows);
    catalogue->reload();
    struct Case {
        const char* what;
        OSImageSource source;
        C choice;
    } cases[] = {
        {"ubuntu download", OSImageSource::download(Download::ubuntu), C::optional},
        {"kali download", OSImageSource::download(Download::kali), C::optional},
        {"ubuntu server download", OSImageSource::download(Download::ubuntuServer), C::always},
        {"pop download", OSImageSource::download(Download::popOS), C::never},
        {"ubuntu 24.04 download", OSImageSource::download(Download::ubuntu2404), C::never},
        {"kept Ubuntu of the server's release", ubuntu26, C::optional},
        {"kept older Ubuntu desktop", ubuntu24, C::never},
        {"kept Ubuntu Server", server, C::always},
        {"kept Fedora", fedoraKept, C::optional},
        {"kept Pop!_OS", popKept, C::never},
        {"installed by hand", byHandKept, C::never},
        {"Windows", windowsKept, C::never},
        {"gone", OSImageSource::image("gone"), C::never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(catalogue->terminalChoice(c.source), c.choice);
    }
    EXPECT_EQ(catalogue->editionSource(OSImageSource::download(Download::ubuntu), true), OSImageSource::download(Download::ubuntuServer));
    EXPECT_EQ(catalogue->editionSource(OSImageSource::download(Download::ubuntuServer), false), OSImageSource::download(Download::ubuntu));
    EXPECT_EQ(catalogue->editionSource(OSImageSource::download(Download::kali), true), OSImageSource::download(Download::kali));
    EXPECT_EQ(catalogue->editionSource(ubuntu26, true), OSImageSource::download(Download::ubuntuServer));
    EXPECT_EQ(catalogue->editionSource(ubuntu26, false), ubuntu26);
    EXPECT_EQ(catalogue->editionSource(ubuntu24, true), ubuntu24);

    EXPECT_EQ(kindTitle(std::nullopt, false), "macOS");
    EXPECT_EQ(kindTitle(*catalogue->image("U26"), true), "Ubuntu Server");
    EXPECT_EQ(kindTitle(*catalogue->image("W"), false), "Windows");
    EXPECT_EQ(kindTitle(*catalogue->expectedImage(OSImageSource::download(Download::agentOS)), false), "Agent OS");
    OSImage plain = byHand;
    plain.distribution.reset();
    EXPECT_EQ(kindTitle(plain, false), "Linux");
    EXPECT_EQ(withoutDesktopMessage(*catalogue->image("P")), "Pop!_OS 24.04 LTS can't be installed without a desktop.");
}

size_t requestsFor(const TestServer& server, const std::string& path) {
    size_t count = 0;
    for (const auto& line : server.requests()) count += line.find(path) != std::string::npos;
    return count;
}

TEST_F(OSImagesTest, MeasuringAsksOnceAnHourAndOnlyWhatNeedsAsking) {
    const auto fedora = OSImageSource::download(Download::fedora);
    const std::string path = "pub/fedora/linux/releases/44/Everything/aarch64/iso/Fedora-Everything-netinst-aarch64-44-1.7.iso";
    server.writeFile(path, testing::pattern(4321));
    ASSERT_TRUE(run(catalogue->measure(fedora))->succeeded());
    EXPECT_EQ(catalogue->offers[fedora],
              (OSImageOffer{"44-1.7", std::nullopt, "Fedora-Everything-netinst-aarch64-44-1.7.iso", std::nullopt}));
    EXPECT_EQ(catalogue->measured[fedora], 4321);
    EXPECT_TRUE(catalogue->measuring.empty());
    EXPECT_EQ(requestsFor(server, path), 1u);
    clock->advance(std::chrono::seconds(3599));
    run(catalogue->measure(fedora));
    EXPECT_EQ(requestsFor(server, path), 1u) << "fresh for an hour";
    clock->advance(std::chrono::seconds(1));
    run(catalogue->measure(fedora));
    EXPECT_EQ(requestsFor(server, path), 2u);

    // Fixed releases and Agent OS need no network at all; kept images and files are not measured.
    const size_t before = server.requests().size();
    for (auto source : {OSImageSource::download(Download::macOS15), OSImageSource::download(Download::agentOS),
                        OSImageSource::image("x"), OSImageSource::file(library / "x.iso")})
        run(catalogue->measure(source));
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(catalogue->measured.size(), 1u);
    EXPECT_EQ(catalogue->offers.size(), 1u);
}

TEST_F(OSImagesTest, AMissingSizeIsAskedAgainAndAHugeOneIsCapped) {
    const auto omarchy = OSImageSource::download(Download::omarchy);
    run(catalogue->measure(omarchy));
    EXPECT_TRUE(catalogue->offers.contains(omarchy));
    EXPECT_FALSE(catalogue->measured.contains(omarchy)) << "the server had no such file";
    EXPECT_TRUE(catalogue->measuredAt.contains(omarchy));
    server.setScript({R"({"status": 200, "headers": {"Content-Length": "2000000000000000"}})"});
    run(catalogue->measure(omarchy));
    EXPECT_EQ(catalogue->measured[omarchy], int64_t(1) << 50);
}

TEST_F(OSImagesTest, SpaceNeedsOfDownloadsImagesAndAgentOS) {
    using Needs = OSImages::SpaceNeeds;
    const auto windows = OSImageSource::download(Download::windows);
    const auto macOS = OSImageSource::download(Download::macOS);
    catalogue->measured[windows] = 5'000'000'000;
    catalogue->measured[macOS] = 17'000'000'000;
    EXPECT_EQ(catalogue->spaceNeeds(windows, false),
              (Needs{5'000'000'000, 9'000'000'000, 9'000'000'000, 25'000'000'000, 0, 0, false}));
    EXPECT_EQ(catalogue->spaceNeeds(macOS, false),
              (Needs{17'000'000'000, 17'000'000'000, 0, 30'000'000'000, 5'950'000'000, 0, false}));

    // Unmeasured: the built-in guess, and the bytes of a partial download already there.
    const auto fedora = OSImageSource::download(Download::fedora);
    catalogue->offers[fedora] = {"44-1.7", std::nullopt, "f.iso", std::nullopt};
    fs::create_directories(catalogue->stagingFolder());
    testing::writeWhole(catalogue->stagingFolder() / "f.iso.download", testing::pattern(777));
    EXPECT_EQ(catalogue->spaceNeeds(fedora, false),
              (Needs{1'300'000'000, 1'300'000'000, 0, 9'000'000'000, 0, 777, true}));
    EXPECT_EQ(catalogue->spaceNeeds(fedora, true).installed, 2'500'000'000);

    // A terminal-only Kali: at most 11 GB from the download, 10 GB from a kept image.
    EXPECT_EQ(catalogue->spaceNeeds(OSImageSource::download(Download::kali), true).installed, 11'000'000'000);
    OSImage kali = linuxImage("2026.2", 1);
    kali.distribution = LinuxDistribution::kali;
    kali.origin = "OffSec";
    writeImage(catalogue->baseOSFolder() / "Kali", kali);
    OSImage ubuntu = linuxImage("26.04.1", 2, LinuxEdition::desktop);
    writeImage(catalogue->baseOSFolder() / "Ubuntu", ubuntu);
    catalogue->reload();
    EXPECT_EQ(catalogue->spaceNeeds(OSImageSource::image("Kali"), true), (Needs{0, 5, 0, 10'000'000'000, 0, 0, false}));
    EXPECT_EQ(catalogue->spaceNeeds(OSImageSource::image("Kali"), false).installed, 10'000'000'000);
    EXPECT_EQ(catalogue->spaceNeeds(OSImageSource::image("gone"), false), (Needs{0, 0, 0, 30'000'000'000, 0, 0, false}));

    // A kept image that satisfies the download: nothing to fetch, whatever was measured.
    const auto ubuntuDownload = OSImageSource::download(Download::ubuntu);
    catalogue->offers[ubuntuDownload] = {"26.04.1", std::nullopt, "u.iso", std::nullopt};
    catalogue->measured[ubuntuDownload] = 6'000'000'000;
    EXPECT_EQ(catalogue->spaceNeeds(ubuntuDownload, false), (Needs{0, 5, 0, 9'000'000'000, 0, 0, false}));

    // A chosen file counts its own bytes and what it was identified as.
    testing::writeWhole(library / "w.iso", testing::pattern(1000));
    OSImage windowsISO;
    windowsISO.guest = GuestOS::windows;
    catalogue->identified[library / "w.iso"] = windowsISO;
    EXPECT_EQ(catalogue->spaceNeeds(OSImageSource::file(library / "w.iso"), false),
              (Needs{0, 1000, 0, 25'000'000'000, 0, 0, false}));

    const auto agent = OSImageSource::download(Download::agentOS);
    EXPECT_EQ(catalogue->spaceNeeds(agent, false), (Needs{34'449'248, 0, 0, 1'000'000'000, 0, 0, false}));
    const fs::path linuxFiles = library / "Containers" / "VM" / "3";
    fs::create_directories(linuxFiles);
    testing::writeWhole(linuxFiles / "Image", "k");
    testing::writeWhole(linuxFiles / "root.ext4", "r");
    EXPECT_EQ(catalogue->spaceNeeds(agent, false).download, 0);
}

TEST_F(OSImagesTest, ChosenISOsAreIdentifiedOrRefusedWithTheRightSentence) {
    auto other = testing::makeISO(library, "my-distro.iso", testing::ISOFixture{{{"README", "x"}}, "MYDISTRO_1", "-R -J"});
    auto found = run(catalogue->identify(other));
    ASSERT_TRUE(found && found->succeeded()) << testing::errorText(*found);
    EXPECT_EQ(found->value().guest, GuestOS::linux);
    EXPECT_EQ(found->value().distribution, std::nullopt);
    EXPECT_EQ(found->value().version, "MYDISTRO_1");
    EXPECT_EQ(found->value().isInstalledByUser, true);
    EXPECT_EQ(found->value().fileName, "my-distro.iso");
    EXPECT_EQ(found->value().origin, "my-distro.iso");
    EXPECT_EQ(found->value().folder, fs::path("/"));

    auto ubuntu = testing::makeISO(
        library, "ubuntu-24.04.1-desktop-arm64.iso",
        testing::ISOFixture{{{".disk/info", "Ubuntu 24.04.1 LTS \"Noble Numbat\" - Release arm64 (20240827)"},
                             {"casper/install-sources.yaml", "sources:\n  - id: ubuntu-desktop-minimal\n"}},
                            "Ubuntu 24.04.1 LTS arm64"});
    found = run(catalogue->identify(ubuntu));
    ASSERT_TRUE(found && found->succeeded()) << testing::errorText(*found);
    EXPECT_EQ(found->value().distribution, LinuxDistribution::ubuntu);
    EXPECT_EQ(found->value().build, "24.04.1");
    EXPECT_EQ(found->value().edition, LinuxEdition::desktop);
    EXPECT_EQ(found->value().isInstalledByUser, std::nullopt);

    auto intel = testing::makeISO(
        library, "ubuntu.iso",
        testing::ISOFixture{{{".disk/info", "Ubuntu 24.04.1 LTS \"Noble Numbat\" - Release amd64 (20240827)"},
                             {"casper/install-sources.yaml", "sources:\n  - id: ubuntu-desktop-minimal\n"}}});
    EXPECT_EQ(testing::errorText(*run(catalogue->identify(intel))),
              "This Ubuntu ISO is for Intel and AMD PCs. Choose the one for Arm (arm64).");
    testing::writeWhole(library / "notes.txt", std::string(40000, 'x'));
    EXPECT_EQ(testing::errorText(*run(catalogue->identify(library / "notes.txt"))), "This file isn't an ISO image.");
}

TEST_F(OSImagesTest, IdentificationRemembersAnswersButNotFailures) {
    const fs::path file = library / "later.iso";
    auto first = run(catalogue->identification(file));
    ASSERT_TRUE(first && !first->succeeded());
    EXPECT_TRUE(catalogue->identified.empty());
    testing::makeISO(library, "later.iso", testing::ISOFixture{{{"README", "x"}}, "LATER_2", "-R -J"});
    auto second = run(catalogue->identification(file));
    ASSERT_TRUE(second && second->succeeded()) << testing::errorText(*second);
    EXPECT_EQ(second->value().version, "LATER_2");
    fs::remove(file);
    auto third = run(catalogue->identification(file));
    ASSERT_TRUE(third && third->succeeded()) << "the answer is remembered by the file's path";
    EXPECT_EQ(third->value().version, "LATER_2");
}

std::string xml(const PropertyList& value) {
    auto bytes = value.encode(PropertyList::Format::xml);
    return std::string(bytes.begin(), bytes.end());
}

PropertyList::Dictionary restoreEntry(std::string version, std::string build) {
    PropertyList::Dictionary entry;
    entry["BuildVersion"] = PropertyList(std::move(build));
    entry["ProductVersion"] = PropertyList(std::move(version));
    entry["MinimumCPUCount"] = PropertyList(4);
    entry["MinimumMemorySize"] = PropertyList(int64_t(8) << 30);
    entry["HardwareModel"] = PropertyList(PropertyList::Data{{9, 9}});
    return entry;
}

// A restore image of ours (a zip with its description) and a catalogue that lists it.
class MacOSDownloadTest : public OSImagesTest {
protected:
    std::string ipsw;
    MacOSDownloadTest() {
        testing::TemporaryFolder scratch;
        testing::writeWhole(scratch / "RestoreImage.plist", xml(PropertyList(restoreEntry("26.6.2", "25G83"))));
        testing::writeWhole(scratch / "payload", testing::pattern(500'000));
        http::testing::runShell("cd '" + scratch.path().string() +
                                "' && python3 -c \"import zipfile; z = zipfile.ZipFile('r.ipsw', 'w'); "
                                "z.write('RestoreImage.plist'); z.write('payload'); z.close()\"");
        ipsw = testing::readWhole(scratch / "r.ipsw");
        server.writeFile("restores/UniversalMac_26.6.2_25G83_Restore.ipsw", ipsw);
        server.writeFile("2025SummerFCS/fullrestores/093-10809/CFD6DD38-DAF0-40DA-854F-31AAD1294C6F/"
                         "UniversalMac_15.6.1_24G90_Restore.ipsw",
                         ipsw);
        PropertyList::Dictionary newest = restoreEntry("26.6.2", "25G83");
        newest["URL"] = PropertyList(server.url("restores/UniversalMac_26.6.2_25G83_Restore.ipsw"));
        PropertyList::Dictionary future = restoreEntry("27.0", "26A1");
        future["URL"] = PropertyList(server.url("restores/none.ipsw"));
        PropertyList::Dictionary catalogue;
        catalogue["RestoreImages"] = PropertyList(PropertyList::Array{PropertyList(future), PropertyList(newest)});
        server.writeFile("catalogue.plist", xml(PropertyList(catalogue)));
        virtualization::RestoreImageSettings settings;
        settings.catalogueURL = server.url("catalogue.plist");
        settings.hostMajorVersion = 26;
        virtualization::RestoreImageSettings::set(settings);
    }
    ~MacOSDownloadTest() override { virtualization::RestoreImageSettings::set({}); }
};

TEST_F(MacOSDownloadTest, TheNewestMacOSComesFromTheCatalogue) {
    auto result = run(catalogue->fetch(OSImageSource::download(Download::macOS), OSImageDestination::baseOS()));
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    const OSImage& image = result->value();
    EXPECT_EQ(image.id(), "macOS 26.6.2 (25G83)");
    EXPECT_EQ(image.minimumCPUCount, 4);
    EXPECT_EQ(image.minimumMemorySize, 8ull << 30);
    EXPECT_TRUE(testing::readWhole(image.folder / "UniversalMac_26.6.2_25G83_Restore.ipsw") == ipsw);
    // Kept: a second fetch asks the catalogue and downloads nothing.
    size_t requests = server.requests().size();
    auto again = run(catalogue->fetch(OSImageSource::download(Download::macOS), OSImageDestination::baseOS()));
    ASSERT_TRUE(again && again->succeeded());
    EXPECT_EQ(server.requests().size(), requests + 1);
}

TEST_F(MacOSDownloadTest, AFixedReleaseWhoseDigestDiffersIsDamaged) {
    auto result = run(catalogue->fetch(OSImageSource::download(Download::macOS15), OSImageDestination::baseOS()));
    ASSERT_TRUE(result);
    EXPECT_EQ(testing::errorText(*result),
              "The download of macOS 15.6.1 is damaged: it doesn't match the checksum its publisher lists. Try again.");
    EXPECT_TRUE(catalogue->partialDownloads().empty());
}

TEST_F(MacOSDownloadTest, AnExistingRestoreImageOfTheBuildIsTakenInAChosenFolder) {
    testing::TemporaryFolder chosen;
    testing::writeWhole(chosen / "UniversalMac_26.6.2_25G83_Restore.ipsw", ipsw);
    auto result = run(catalogue->fetch(OSImageSource::download(Download::macOS),
                                       OSImageDestination::chosenFolder(chosen.path())));
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    EXPECT_FALSE(result->value().isKept);
    EXPECT_EQ(result->value().folder, chosen.path());
    for (const auto& line : server.requests()) EXPECT_EQ(line.find(".ipsw"), std::string::npos) << line;
    auto other = run(OSImages::restoreImage(chosen / "UniversalMac_26.6.2_25G83_Restore.ipsw", "24G90"));
    ASSERT_TRUE(other && other->succeeded());
    EXPECT_FALSE(other->value());
}

TEST_F(MacOSDownloadTest, MeasuringMacOSOffersTheNewestImageThisMacRuns) {
    const auto macOS = OSImageSource::download(Download::macOS);
    run(catalogue->measure(macOS));
    EXPECT_EQ(catalogue->offers[macOS],
              (OSImageOffer{"25G83", std::nullopt, "UniversalMac_26.6.2_25G83_Restore.ipsw", "26.6.2"}));
    EXPECT_EQ(catalogue->measured[macOS], static_cast<int64_t>(ipsw.size()));
}

TEST_F(MacOSDownloadTest, RestoreImagesAreIdentifiedByTheirExtensionInAnyCase) {
    testing::writeWhole(library / "Mine.IPSW", ipsw);
    auto found = run(catalogue->identify(library / "Mine.IPSW"));
    ASSERT_TRUE(found && found->succeeded()) << testing::errorText(*found);
    EXPECT_EQ(found->value().guest, GuestOS::macOS);
    EXPECT_EQ(found->value().version, "26.6.2");
    EXPECT_EQ(found->value().build, "25G83");
    EXPECT_EQ(found->value().minimumCPUCount, 4);
    EXPECT_EQ(found->value().origin, "Mine.IPSW");

    // A newer macOS than this Mac runs; a patch number of 0 is not shown.
    testing::TemporaryFolder scratch;
    testing::writeWhole(scratch / "RestoreImage.plist", xml(PropertyList(restoreEntry("27.0.0", "26A1"))));
    http::testing::runShell("cd '" + scratch.path().string() +
                            "' && python3 -c \"import zipfile; z = zipfile.ZipFile('n.ipsw', 'w'); "
                            "z.write('RestoreImage.plist'); z.close()\"");
    auto refused = run(catalogue->identify(scratch / "n.ipsw"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(testing::errorText(*refused),
              "This Mac can't run macOS 27.0 (26A1) in a virtual machine. A Mac can only run its own macOS version or an older one.");
}

}  // namespace
}  // namespace brisel
