#include "app/installs/WindowsMedia.h"

#include "app/installs/InstallError.h"
#include "app/installs/OSImages.h"
#include "app/installs/ReleaseChecksums.h"
#include "app/installs/ReleaseText.h"
#include "app/installs/tests/ISOFixtures.h"
#include "platform/http/Client.h"
#include "platform/http/tests/TestServer.h"
#include "shared/model/DecodingError.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using http::testing::runShell;
using http::testing::TestServer;
using testing::shellOutput;

std::string fileEntry(std::string language, std::string name = "26100.4349.250607-1500.ge_release_svc_refresh_CLIENTCONSUMER_RET_A64FRE_xx-xx.esd",
                      std::string architecture = "ARM64", std::string edition = "Professional", std::string size = "123456") {
    return R"(<File id="x"><FileName>)" + name + "</FileName><LanguageCode>" + language + "</LanguageCode><Edition>" + edition +
           "</Edition><Architecture>" + architecture + "</Architecture><Size>" + size +
           "</Size><Sha1>abc</Sha1><FilePath>https://dl.example.org/" + language + ".esd</FilePath></File>\n";
}

TEST(WindowsCatalog, KeepsOnlyProfessionalArmConsumerEntries) {
    const std::string catalog = "<MCT><Catalogs><Catalog><PublishedMedia><Files>\n" + fileEntry("en-us") +
                                fileEntry("de-de", "26100.1.CLIENTCONSUMER.esd", "arm64") +
                                fileEntry("fr-fr", "x_CLIENTCONSUMER.esd", "x64") +
                                fileEntry("it-it", "x_CLIENTCONSUMER.esd", "ARM64", "professional") +
                                fileEntry("es-es", "x_CLIENTBUSINESS.esd") +
                                fileEntry("pt-pt", "x_CLIENTCONSUMER.esd", "ARM64", "Professional", " 12") +
                                fileEntry("pt-br", "x_CLIENTCONSUMER.esd", "ARM64", "Professional", "+12") +
                                fileEntry("nl-nl", "x_CLIENTCONSUMER.esd", "ARM64", "Professional", "1a") +
                                R"(<File id="y"><FileName>open_CLIENTCONSUMER</File>)" + "\n" +
                                R"(<File  id="z">)" + fileEntry("sv-se").substr(12) + "</Files></PublishedMedia></Catalog></Catalogs></MCT>";
    auto entries = WindowsMedia::parseCatalog(catalog);
    std::vector<std::string> languages;
    for (const auto& entry : entries) languages.push_back(entry.language);
    EXPECT_EQ(languages, (std::vector<std::string>{"en-us", "de-de", "pt-br"}));
    EXPECT_EQ(entries[0].build(), "26100.4349");
    EXPECT_EQ(entries[0].size, 123456);
    EXPECT_EQ((WindowsMedia::Download{"nodots", "", "", 0, ""}.build()), "nodots");
    EXPECT_EQ((WindowsMedia::Download{"..a.b.c", "", "", 0, ""}.build()), "a.b");
}

TEST(WindowsCatalog, ChoosesByTheUsersLanguages) {
    auto entries = WindowsMedia::parseCatalog(fileEntry("pt-pt") + fileEntry("fr-ca") + fileEntry("en-us") + fileEntry("en-gb") +
                                              fileEntry("pt-br") + fileEntry("fr-fr"));
    const struct {
        std::vector<std::string> wanted;
        std::string chosen;
    } cases[] = {
        {{}, "en-us"},
        {{"en-AU"}, "en-gb"},
        {{"en"}, "en-us"},
        {{"en-GB"}, "en-gb"},
        {{"fr-CH"}, "fr-ca"},
        {{"pt-BR"}, "pt-br"},
        {{"ja-JP", "fr-FR"}, "fr-fr"},
        {{"de-DE", "en-GB", "pt-PT"}, "en-gb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        auto chosen = WindowsMedia::choose(c.wanted, entries);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->language, c.chosen);
    }
    auto withoutBritish = WindowsMedia::parseCatalog(fileEntry("de-de") + fileEntry("en-us"));
    EXPECT_EQ(WindowsMedia::choose({"en-AU", "de-DE"}, withoutBritish)->language, "de-de");
    EXPECT_FALSE(WindowsMedia::choose({"de-DE"}, WindowsMedia::parseCatalog(fileEntry("fr-fr"))));
}

class WindowsCatalogServerTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    TestServer server;
    http::Client client;
    testing::TemporaryFolder folder;
    WindowsCatalogServerTest() { WindowsMedia::setCatalogHost(server.url("").substr(0, server.url("").size() - 1)); }
    ~WindowsCatalogServerTest() override { WindowsMedia::setCatalogHost("https://go.microsoft.com"); }
    std::optional<dispatch::Result<WindowsMedia::Download>> lookUp() {
        return testing::runInVirtualTime(*clock, WindowsMedia::newestDownload({"de-DE"}, &client));
    }
};

TEST_F(WindowsCatalogServerTest, ReadsTheProductsCatalogFromACabinet) {
    testing::writeWhole(folder / "products.xml", fileEntry("en-us") + fileEntry("de-de"));
    runShell("cd '" + folder.path().string() + "' && gcab -c catalog.cab products.xml");
    server.writeFile("fwlink/index", testing::readWhole(folder / "catalog.cab"));
    auto result = lookUp();
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    EXPECT_EQ(result->value().language, "de-de");
    EXPECT_EQ(result->value().url, "https://dl.example.org/de-de.esd");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(R"("path": "/fwlink/?LinkId=2156292")"), std::string::npos) << log[0];
}

TEST_F(WindowsCatalogServerTest, AnErrorPageOrAnotherFileIsNoCatalog) {
    server.setScript({R"({"status": 404, "body": "<html>not here</html>"})"});
    auto missing = lookUp();
    ASSERT_TRUE(missing);
    EXPECT_EQ(testing::errorText(*missing), "The download server answered with HTTP 404.");
    server.writeFile("fwlink/index", "plain text, no archive");
    auto plain = lookUp();
    ASSERT_TRUE(plain);
    EXPECT_EQ(testing::errorText(*plain), "Brisel can't go on: tar failed.");
}

TEST(WindowsMediaUnpack, RefusesEntriesThatLeaveTheFolder) {
    testing::TemporaryFolder folder;
    const struct {
        const char* name;
        std::string python;
        bool refused;
    } cases[] = {
        {"plain files", "add('products.xml', b'x'); add('sub/a.txt', b'y')", false},
        {"a parent step", "add('../evil.txt', b'x')", true},
        {"an absolute path", "add('/tmp/evil.txt', b'x')", true},
        {"a link", "i = tarfile.TarInfo('link'); i.type = tarfile.SYMTYPE; i.linkname = '/etc/passwd'; t.addfile(i)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder / "out");
        fs::create_directories(folder / "out");
        runShell("cd '" + folder.path().string() + "' && python3 -c \"import io, tarfile\nt = tarfile.open('a.tar', 'w')\n"
                 "def add(n, b):\n i = tarfile.TarInfo(n); i.size = len(b); t.addfile(i, io.BytesIO(b))\n" +
                 c.python + "\nt.close()\"");
        bool refused = false;
        try {
            WindowsMedia::unpack(folder / "a.tar", folder / "out");
        } catch (const BriselError& error) {
            refused = true;
            EXPECT_STREQ(error.what(), "Brisel can't go on: tar failed.");
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_FALSE(fs::exists(folder / "evil.txt"));
        EXPECT_FALSE(fs::exists(folder / "out" / "link"));
    }
}

// An ESD of four images as Microsoft's has them: setup files, two boot images, and the Pro edition.
class WindowsInstallerTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    fs::path esd = folder / "x.esd";
    WindowsInstallerTest() {
        const std::string f = folder.path().string();
        runShell("cd '" + f + "' && mkdir -p d1/sources d2 d3 d4/Windows/System32 && echo setup > d1/setup.exe && "
                 "echo boot > d1/sources/readme.txt && ln -s /etc/passwd d1/hostlink && echo pe > d2/pe.txt && "
                 "echo pe2 > d3/boot.txt && echo pro > d4/Windows/explorer.exe && head -c 300000 /dev/urandom > "
                 "d4/Windows/System32/big.bin && wimlib-imagex capture d1 x.wim Setup >/dev/null && "
                 "wimlib-imagex append d2 x.wim PE >/dev/null && wimlib-imagex append d3 x.wim Setup2 >/dev/null && "
                 "wimlib-imagex append d4 x.wim Pro >/dev/null && wimlib-imagex info x.wim 4 --image-property "
                 "WINDOWS/EDITIONID=Professional --image-property WINDOWS/LANGUAGES/DEFAULT=de-DE >/dev/null && "
                 "wimlib-imagex export x.wim all x.esd --solid >/dev/null");
    }
};

TEST_F(WindowsInstallerTest, TheESDBecomesAFAT32InstallerDisc) {
    std::vector<double> reports;
    fs::create_directories(folder / "work" / "media" / "stale");
    WindowsMedia::makeInstaller(esd, folder / "work", folder / "Windows 11 26100.4349 de-DE.cdr", true,
                                [&](double f) { reports.push_back(f); });
    const fs::path cdr = folder / "Windows 11 26100.4349 de-DE.cdr";
    ASSERT_TRUE(fs::exists(cdr));
    EXPECT_FALSE(fs::exists(esd));
    EXPECT_FALSE(fs::exists(folder / "work" / "media"));
    EXPECT_FALSE(fs::exists(folder / "work" / "install.wim"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0.1);
    EXPECT_EQ(reports.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

    const std::string c = cdr.string(), f = folder.path().string();
    std::string layout = shellOutput("sfdisk -d '" + c + "'");
    EXPECT_NE(layout.find("start=        2048"), std::string::npos) << layout;
    EXPECT_NE(layout.find("type=c, bootable"), std::string::npos) << layout;
    EXPECT_EQ(layout.find("img", layout.find("bootable")), std::string::npos) << "one partition only: " << layout;
    runShell("dd if='" + c + "' of='" + f + "/part.img' bs=1M skip=1 status=none");
    EXPECT_EQ(std::system(("fsck.fat -n '" + f + "/part.img' >/dev/null 2>&1").c_str()), 0);
    EXPECT_NE(shellOutput("file -s '" + f + "/part.img'").find("FAT (32 bit)"), std::string::npos);
    EXPECT_NE(shellOutput("mlabel -i '" + f + "/part.img' -s ::").find("WIN11"), std::string::npos);

    runShell("mkdir -p '" + f + "/out' && mcopy -s -i '" + f + "/part.img' ::/ '" + f + "/out/'");
    EXPECT_TRUE(fs::exists(folder / "out" / "setup.exe"));
    EXPECT_FALSE(fs::exists(folder / "out" / "hostlink")) << "a link pulled a host file in";
    std::string boot = shellOutput("wimlib-imagex info '" + f + "/out/sources/boot.wim'");
    auto field = [&](const std::string& name) {
        size_t at = boot.find(name);
        if (at == std::string::npos) return std::string();
        size_t end = boot.find('\n', at);
        return trimmed(boot.substr(at + name.size(), end - at - name.size()));
    };
    EXPECT_EQ(field("Image Count:"), "2") << boot;
    EXPECT_EQ(field("Boot Index:"), "2") << boot;
    runShell("cd '" + f + "/out/sources' && wimlib-imagex apply install.swm 1 '" + f +
             "/applied' --ref='install*.swm' >/dev/null");
    EXPECT_EQ(std::system(("diff -r '" + f + "/d4' '" + f + "/applied' >/dev/null").c_str()), 0);
}

TEST_F(WindowsInstallerTest, LanguagesOfTheESDAndOfAnInstallationISO) {
    EXPECT_EQ(WindowsMedia::defaultLanguage(esd), "de-DE");
    EXPECT_EQ(WindowsMedia::defaultLanguage(folder / "missing.esd"), std::nullopt);
    const std::string f = folder.path().string();
    // The install image is hidden from the ISO 9660 view: only the UDF view shows it.
    runShell("cd '" + f + "' && mkdir -p disc/sources && cp x.esd disc/sources/install.esd && "
             "genisoimage -quiet -udf -hide install.esd -o win.iso disc 2>/dev/null");
    EXPECT_EQ(WindowsMedia::defaultLanguageOfISO(folder / "win.iso"), "de-DE");
    runShell("cd '" + f + "' && mkdir -p empty && genisoimage -quiet -udf -o none.iso empty 2>/dev/null");
    EXPECT_EQ(WindowsMedia::defaultLanguageOfISO(folder / "none.iso"), std::nullopt);
}

TEST_F(WindowsInstallerTest, AnESDWithoutProFailsAndLeavesNoMedia) {
    runShell("cd '" + folder.path().string() + "' && wimlib-imagex info x.esd 4 --image-property WINDOWS/EDITIONID=Home >/dev/null");
    try {
        WindowsMedia::makeInstaller(esd, folder / "work", folder / "out.cdr", false, {});
        ADD_FAILURE() << "no failure";
    } catch (const BriselError& error) {
        EXPECT_STREQ(error.what(), "Brisel can't go on: the Windows download has no Pro edition.");
    }
    EXPECT_FALSE(fs::exists(folder / "work" / "media"));
    EXPECT_TRUE(fs::exists(esd));
    EXPECT_EQ(WindowsMedia::canonicalLanguage("DE-de"), "de-DE");
    EXPECT_EQ(WindowsMedia::canonicalLanguage("zh-hans-cn"), "zh-Hans-CN");
    EXPECT_EQ(WindowsMedia::canonicalLanguage("not a tag"), std::nullopt);
    testing::writeWhole(folder / "e", "");
    EXPECT_THROW(WindowsMedia::verifySHA1(folder / "e", ""), BriselError);
    EXPECT_NO_THROW(WindowsMedia::verifySHA1(folder / "e", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"));
}

// Microsoft's side on loopback: the catalogue cabinet names an ESD that the server also serves.
class WindowsDownloadTest : public WindowsInstallerTest {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    TestServer server;
    http::Client client;
    testing::TemporaryFolder library;
    std::unique_ptr<OSImages> catalogue;
    const std::string fileName = "26100.4349.250607-1500.ge_release_CLIENTCONSUMER_RET_A64FRE_de-de.esd";

    WindowsDownloadTest() {
        WindowsMedia::setCatalogHost(server.url("").substr(0, server.url("").size() - 1));
        server.writeFile(fileName, testing::readWhole(esd));
        const std::string entry = R"(<File id="1"><FileName>)" + fileName +
                                  "</FileName><LanguageCode>de-de</LanguageCode><Edition>Professional</Edition>"
                                  "<Architecture>ARM64</Architecture><Size>" +
                                  std::to_string(fs::file_size(esd)) + "</Size><Sha1>" + fileSHA1(esd) + "</Sha1><FilePath>" +
                                  server.url(fileName) + "</FilePath></File>";
        testing::writeWhole(folder / "products.xml", entry);
        runShell("cd '" + folder.path().string() + "' && gcab -c catalog.cab products.xml");
        server.writeFile("fwlink/index", testing::readWhole(folder / "catalog.cab"));
        OSImages::Options options;
        options.client = &client;
        options.preferredLanguages = {"de-DE"};
        catalogue = std::make_unique<OSImages>(library.path(), options);
    }
    ~WindowsDownloadTest() override { WindowsMedia::setCatalogHost("https://go.microsoft.com"); }

    size_t catalogRequests() {
        size_t count = 0;
        for (const auto& line : server.requests()) count += line.find("fwlink") != std::string::npos;
        return count;
    }
};

TEST_F(WindowsDownloadTest, WindowsForAMachineEndsAsItsInstallerDisc) {
    const fs::path machine = library / "New.brisel";
    auto result = testing::runInVirtualTime(
        *clock, catalogue->fetch(OSImageSource::download(Download::windows), OSImageDestination::machine(machine)));
    ASSERT_TRUE(result && result->succeeded()) << testing::errorText(*result);
    const OSImage& image = result->value();
    EXPECT_EQ(image.fileName, "Windows 11 26100.4349 de-DE.cdr");
    EXPECT_EQ(image.folder, machine / ".installer");
    EXPECT_EQ(image.language, "de-DE");
    EXPECT_FALSE(image.isKept);
    EXPECT_TRUE(fs::exists(machine / ".installer" / "Windows 11 26100.4349 de-DE.cdr"));
    EXPECT_FALSE(fs::exists(machine / ".installer" / ".Brisel Windows"));
    EXPECT_TRUE(catalogue->progress().empty());

    // Into Base OS the disc gets a folder of its own under the expected name.
    auto kept = testing::runInVirtualTime(
        *clock, catalogue->fetch(OSImageSource::download(Download::windows), OSImageDestination::baseOS()));
    ASSERT_TRUE(kept && kept->succeeded()) << testing::errorText(*kept);
    EXPECT_EQ(kept->value().id(), "Windows 11 (24H2)");
    EXPECT_TRUE(fs::exists(kept->value().folder / "Windows install media.cdr"));
    EXPECT_EQ(catalogRequests(), 1u) << "the lookup is shared for ten minutes";
}

TEST_F(WindowsDownloadTest, MicrosoftIsAskedAtMostOnceInTenMinutes) {
    auto ask = [&] { return testing::runInVirtualTime(*clock, catalogue->newestWindowsDownload()); };
    ASSERT_TRUE(ask()->succeeded());
    clock->advance(std::chrono::seconds(599));
    ASSERT_TRUE(ask()->succeeded());
    EXPECT_EQ(catalogRequests(), 1u);
    clock->advance(std::chrono::seconds(1));
    server.setScript({R"({"status": 500})"});
    EXPECT_FALSE(ask()->succeeded());
    ASSERT_TRUE(ask()->succeeded()) << "a failed lookup is not reused";
    EXPECT_EQ(catalogRequests(), 3u);
}

TEST_F(WindowsDownloadTest, MeasuringWindowsOffersTheCatalogueEntry) {
    const auto windows = OSImageSource::download(Download::windows);
    testing::runInVirtualTime(*clock, catalogue->measure(windows));
    EXPECT_EQ(catalogue->offers[windows], (OSImageOffer{"26100.4349", "de-DE", fileName, std::nullopt}));
    const auto size = static_cast<int64_t>(fs::file_size(esd));
    EXPECT_EQ(catalogue->measured[windows], size);
    auto needs = catalogue->spaceNeeds(windows, false);
    EXPECT_EQ(needs.file, size * 180 / 100);
    EXPECT_EQ(needs.working, needs.file);
    EXPECT_FALSE(needs.isEstimate);
    // Only the catalogue was asked: its entry carries the size.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WindowsDownloadTest, AWindowsISOIsKnownByItsLanguageAndNamedByItsFileName) {
    const std::string f = folder.path().string();
    runShell("cd '" + f + "' && mkdir -p disc/sources && cp x.esd disc/sources/install.esd && "
             "genisoimage -quiet -udf -hide install.esd -o Win11_24h2_German_Arm64.iso disc 2>/dev/null && "
             "cp Win11_24h2_German_Arm64.iso 26100.1742_CLIENTPRO_A64FRE.iso");
    auto named = testing::runInVirtualTime(*clock, catalogue->identify(folder / "Win11_24h2_German_Arm64.iso"));
    ASSERT_TRUE(named && named->succeeded()) << testing::errorText(*named);
    EXPECT_EQ(named->value().guest, GuestOS::windows);
    EXPECT_EQ(named->value().version, "11");
    EXPECT_EQ(named->value().build, "24H2");
    EXPECT_EQ(named->value().language, "de-DE");
    EXPECT_TRUE(named->value().isDVD);
    auto unnamed = testing::runInVirtualTime(*clock, catalogue->identify(folder / "26100.1742_CLIENTPRO_A64FRE.iso"));
    ASSERT_TRUE(unnamed && unnamed->succeeded()) << testing::errorText(*unnamed);
    EXPECT_EQ(unnamed->value().guest, GuestOS::windows);
    EXPECT_EQ(unnamed->value().build, "Arm64");
}

}  // namespace
}  // namespace brisel
